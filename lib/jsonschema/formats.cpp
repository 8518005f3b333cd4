#include "jsonschema/formats.h"

namespace jsonschema {

const FormatCheck* FindFormat(std::string_view) { return nullptr; }

}  // namespace jsonschema
