// Included first in every C++ unit of the unoptimised builds other than
// ThreadSanitizer's (see the top-level CMakeLists.txt).
//
// libstdc++ holds std::string's members compiled once, but from C++20 on
// its header no longer declares them extern (its copy lacks the members
// C++20 and C++23 added), so every unit compiled its own out-of-line copy of
// each member it used: move and copy assignment, construction, append,
// replace, ... Unoptimised and sanitized, that is some 5 MB of code over the
// tree, compiled again in each unit. Declared extern here, a unit calls the
// library's members instead; the members the library lacks are instantiated
// in each unit that includes this, which costs little.
//
// The library's copy is not instrumented by the sanitizers, as with every
// other function of libstdc++: what a string copies in or out still goes
// through the intercepted memcpy/memmove, and every access of our own code
// to a string's characters stays checked. ThreadSanitizer would miss a race
// on a string's length written inside the library, so its build keeps the
// instantiations of its own.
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
