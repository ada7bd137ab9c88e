// Asio's own functions, compiled once for the whole program: every file that
// includes an Asio header sees their declarations only, through
// BOOST_ASIO_SEPARATE_COMPILATION, which this library passes on to everything
// that links it. Nothing uses Asio's SSL, so its part stays out.
#include <boost/asio/impl/src.hpp>
