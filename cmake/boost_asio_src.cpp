// The compiled part of Boost.Asio, built once for every program that links the core (the
// library's users are compiled with BOOST_ASIO_SEPARATE_COMPILATION, see dependencies.cmake).
#include <boost/asio/impl/src.hpp>
