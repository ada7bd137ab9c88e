// std::string's members, which string_instantiation.hpp declares extern,
// compiled once with the build's own flags: under the address sanitizer
// every read and write of a string's length and characters is checked, as
// it would not be in libstdc++'s copy. Linked into every executable and
// module of the build, its definitions take the place of the library's.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

template class std::__cxx11::basic_string<char>;
template void std::__cxx11::basic_string<char>::_M_construct<const char*>(const char*, const char*,
                                                                          std::forward_iterator_tag);
template void std::__cxx11::basic_string<char>::_M_construct<char*>(char*, char*, std::forward_iterator_tag);
template class std::basic_string_view<char>;
template class std::vector<std::string>;
template void std::vector<std::string>::_M_realloc_insert<const std::string&>(std::vector<std::string>::iterator,
                                                                              const std::string&);
template void std::vector<std::string>::_M_realloc_insert<std::string>(std::vector<std::string>::iterator,
                                                                       std::string&&);
template class std::expected<void, std::string>;
