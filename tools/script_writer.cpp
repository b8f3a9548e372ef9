#include "tools/script_writer.h"

#include <fstream>

#include "tools/yaml_fields.h"

namespace tools {

std::string ScriptLine(const ScriptCall& call) {
  nlohmann::ordered_json line;
  line["call"] = call.call;
  if (call.handle) line["handle"] = *call.handle;
  if (call.producer) line["producer"] = *call.producer;
  if (call.record) line["record"] = HexBytes(*call.record, ' ');
  if (call.size) line["size"] = *call.size;
  if (call.stringNumber) line["string"] = *call.stringNumber;
  if (call.text) line["text"] = *call.text;
  if (call.type) line["type"] = *call.type;
  if (call.instance) line["instance"] = *call.instance;
  return line.dump();
}

void WriteScript(const std::vector<ScriptCall>& calls, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const ScriptCall& call : calls)
    out << ScriptLine(call) << '\n';
  if (!out) throw InputError(path + ": cannot be written");
}

bool SameCall(const ScriptCall& a, const ScriptCall& b) {
  return a.call == b.call && a.handle == b.handle && a.producer == b.producer &&
         a.record == b.record && a.size == b.size && a.stringNumber == b.stringNumber &&
         a.text == b.text && a.type == b.type && a.instance == b.instance;
}

}  // namespace tools
