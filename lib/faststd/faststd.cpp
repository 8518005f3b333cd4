// Optimised copies of the standard library's string code, for builds that
// compile everything else without the optimiser.
//
// The inline functions a unit uses are emitted into it as COMDAT copies,
// and the linker keeps the first copy it reads of each. This object comes
// first on every executable's link line (see CMakeLists.txt), so the calls
// of unoptimised code to std::string and std::string_view reach copies
// compiled with -O2 instead of a call per accessor: a third of the time
// of the tests that read big documents went there.
//
// Since C++20, libstdc++ no longer declares its own instantiation of
// std::string extern (it lacks the newer members), so every unit emits the
// class's code itself; instantiating the class here emits every member.
#include <string>
#include <string_view>

template class std::basic_string<char>;
template class std::basic_string_view<char>;

namespace faststd {

// char_traits<char> is a specialisation, not a template to instantiate:
// taking the addresses of the members the string code calls emits them.
using Traits = std::char_traits<char>;
[[gnu::used]] void (*const kAssignOne)(char&, const char&) = &Traits::assign;
[[gnu::used]] char* (*const kAssign)(char*, std::size_t, char) = &Traits::assign;
[[gnu::used]] char* (*const kCopy)(char*, const char*, std::size_t) = &Traits::copy;
[[gnu::used]] char* (*const kMove)(char*, const char*, std::size_t) = &Traits::move;
[[gnu::used]] int (*const kCompare)(const char*, const char*, std::size_t) = &Traits::compare;
[[gnu::used]] std::size_t (*const kLength)(const char*) = &Traits::length;
[[gnu::used]] const char* (*const kFind)(const char*, std::size_t, const char&) = &Traits::find;

}  // namespace faststd
