// std::string's members, which string_instantiation.hpp declares extern,
// compiled once with the build's own flags: under the address sanitizer
// every read and write of a string's length and characters is checked, as
// it would not be in libstdc++'s copy. Linked into every executable and
// module of the build, its definitions take the place of the library's.
#include <string>

template class std::__cxx11::basic_string<char>;
