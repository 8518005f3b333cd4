// Configurations and key=value option texts from anywhere: bounded, no
// crash. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "platformcmd/integration_cmd.h"
#include "platformcmd/workflow_create.h"
#include "platformcmd/workflow_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto j = base::Json::parse(in, nullptr, false);
      if (!j.is_discarded()) (void)qb::platformcmd::RenderConfig(j);
      break;
    }
    case 1: {
      std::vector<std::string> values;
      size_t start = 0;
      for (size_t i = 0; i <= in.size(); ++i) {
        if (i == in.size() || in[i] == '\n') {
          values.push_back(in.substr(start, i - start));
          start = i + 1;
        }
      }
      (void)qb::platformcmd::ParseRawKVOpts(values);
      // `workflow create --input`: the same lines as template inputs.
      if (auto inputs = qb::platformcmd::ParseInputs(values); inputs && *inputs)
        for (const auto& [k, v] : **inputs)
          if (k.empty()) __builtin_trap();
      break;
    }
    default: {
      qb::platform::WorkflowTemplateInputItem item;
      item.description = in;
      item.type = in.substr(0, in.size() / 2);
      item.allowed_values = {in, in};
      item.required = in.size() % 2 == 0;
      (void)qb::platformcmd::TemplateInputCell(item);
    }
  }
  return 0;
}
