// Writing one top-level key of the repository settings file back without
// disturbing the rest of it: only the key's value text is replaced (or the
// key appended last), so comments, order, styles and indentation stay byte
// for byte; the result must parse to the intended settings before the file
// is replaced through a temporary file and a rename.
//
//   TRY(config::UpdateQuillbeamYMLField(root, "traceStorage", std::string("LOCAL")));
//   TRY(config::UpdateQuillbeamYMLField(root, "traceRequired", true));
//   fmt::print("saved in {}\n", config::QuillbeamYMLName(root));   // ".quillbeam.yml"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace qb::trace::config {

using FieldValue = std::variant<std::string, bool>;

// ".quillbeam.yml" when an entry of that name is at the root, else
// ".quillbeam.yaml" when that is, else ".quillbeam.yml" (to be created).
std::string QuillbeamYMLName(const std::filesystem::path& root);
std::filesystem::path ResolveQuillbeamYMLPath(const std::filesystem::path& root);

// Sets `key` in the settings file at `root`; a new file is made 0600, an
// existing one keeps its mode. Nothing is written when the file does not
// parse, is not a mapping, or the edit would not read back as intended.
base::Status UpdateQuillbeamYMLField(const std::filesystem::path& root, std::string_view key,
                                     const FieldValue& value);

// The edit on the file's bytes; `file_name` goes into the messages
// ("parse %s: %w", "update %s in %s: %w", "marshal %s: %w").
base::Result<std::string> UpdateYAMLText(std::string_view text, std::string_view key,
                                         const FieldValue& value, std::string_view file_name);

// The indentation unit of the file: the leading spaces of the first line
// indented by 1 to 8 spaces that holds more than spaces; 2 without one, and
// 2 for a unit of 1.
int YAMLIndent(std::string_view text);

// A YAML scalar for the value: strings plain unless a plain scalar would read
// as another type or not at all, then double-quoted; booleans true/false.
base::Result<std::string> EncodeScalar(const FieldValue& value);

}  // namespace qb::trace::config
