// The compiled part of Boost.Beast, built once for every program that links the core (the
// library's users are compiled with BOOST_BEAST_SEPARATE_COMPILATION, see dependencies.cmake).
#include <boost/beast/src.hpp>
