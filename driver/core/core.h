// The structure table core: format and walks, validation, edits, producer registry, entry point,
// and the named changes of the table's state.
#pragma once

#include "driver/core/entry_point.h"
#include "driver/core/producer_registry.h"
#include "driver/core/structure_table.h"
#include "driver/core/table_edits.h"
#include "driver/core/table_state.h"
#include "driver/core/table_validation.h"
