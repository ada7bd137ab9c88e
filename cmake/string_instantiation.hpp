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

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI && __cplusplus > 201703L

namespace std _GLIBCXX_VISIBILITY(default) {
_GLIBCXX_BEGIN_NAMESPACE_VERSION

extern template class __cxx11::basic_string<char>;

// Members newer than the library's instantiations.
template bool __cxx11::basic_string<char>::starts_with(basic_string_view<char>) const noexcept;
template bool __cxx11::basic_string<char>::starts_with(char) const noexcept;
template bool __cxx11::basic_string<char>::starts_with(const char*) const noexcept;
template bool __cxx11::basic_string<char>::ends_with(basic_string_view<char>) const noexcept;
template bool __cxx11::basic_string<char>::ends_with(char) const noexcept;
template bool __cxx11::basic_string<char>::ends_with(const char*) const noexcept;
#if __cplusplus > 202002L
template bool __cxx11::basic_string<char>::contains(basic_string_view<char>) const noexcept;
template bool __cxx11::basic_string<char>::contains(char) const noexcept;
template bool __cxx11::basic_string<char>::contains(const char*) const noexcept;
#endif

_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace std

#endif
