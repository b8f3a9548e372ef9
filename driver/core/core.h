// The structure table core: format and walks, edits, producer registry, entry point.
#pragma once

#include "driver/core/entry_point.h"
#include "driver/core/producer_registry.h"
#include "driver/core/structure_table.h"
#include "driver/core/table_edits.h"
