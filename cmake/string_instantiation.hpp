// Included first in every C++ unit of the unoptimised builds other than
// ThreadSanitizer's (see the top-level CMakeLists.txt).
//
// libstdc++'s header no longer declares std::string's members extern from
// C++20 on (its compiled copy lacks the members C++20 and C++23 added), so
// every unit compiled its own out-of-line copy of each member it used: move
// and copy assignment, construction, append, replace, ... Unoptimised and
// sanitized, that is some 5 MB of code over the tree, compiled again in each
// unit. Declared extern here, a unit calls the one copy that
// string_instantiation.cpp compiles with the build's flags instead, linked
// into every executable and module; the few members libstdc++ lacks are
// still instantiated in each unit, where they cost little.
//
// Not libstdc++'s own copy: it is not instrumented, so the address sanitizer
// would miss a read of a freed string's length (size() is such a call here)
// and every access inside a member. ThreadSanitizer's build keeps the
// instantiations of its own, as it must see a string's length being written.
//
#pragma once

#include <string>
#include <string_view>
#include <vector>
#if __cplusplus > 202002L
#include <expected>
#endif

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI && __cplusplus > 201703L

// clang-format off
namespace std _GLIBCXX_VISIBILITY(default) {
_GLIBCXX_BEGIN_NAMESPACE_VERSION

extern template class __cxx11::basic_string<char>;
// Member templates, which the class's instantiation leaves out: a string
// made from characters, and a vector of strings growing.
extern template void __cxx11::basic_string<char>::_M_construct<const char*>(const char*, const char*,
                                                                            forward_iterator_tag);
extern template void __cxx11::basic_string<char>::_M_construct<char*>(char*, char*, forward_iterator_tag);
extern template class basic_string_view<char>;
extern template class vector<__cxx11::basic_string<char>>;
extern template void vector<__cxx11::basic_string<char>>::_M_realloc_insert<const __cxx11::basic_string<char>&>(
    vector<__cxx11::basic_string<char>>::iterator, const __cxx11::basic_string<char>&);
extern template void vector<__cxx11::basic_string<char>>::_M_realloc_insert<__cxx11::basic_string<char>>(
    vector<__cxx11::basic_string<char>>::iterator, __cxx11::basic_string<char> &&);
#if __cplusplus > 202002L
extern template class expected<void, __cxx11::basic_string<char>>;
#endif

_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace std
// clang-format on

#endif
