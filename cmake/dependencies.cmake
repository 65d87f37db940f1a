# Every library the core links, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xrandr xcomposite xdamage xfixes)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(LIBPCI REQUIRED IMPORTED_TARGET libpci)
# The shells' asset tables: encoded by the generator at build time, decoded when served.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# Stack traces with source positions: libbacktrace of the compiler's own support libraries
# (libgcc-12-dev, which g++ brings), found where the compiler keeps them.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE VELKORA_BACKTRACE_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${VELKORA_BACKTRACE_LIBRARY}" OR NOT EXISTS "${VELKORA_BACKTRACE_LIBRARY}")
  message(FATAL_ERROR "libbacktrace.a of the compiler not found (package libgcc-12-dev)")
endif()

add_library(velkora_deps INTERFACE)
# Boost.Asio and Boost.Beast are header-only by default: every file that uses them generated their
# non-template code again. Compiled separately, that code is built once, in the two sources that
# core_lib adds (cmake/boost_asio_src.cpp, cmake/boost_beast_src.cpp).
target_compile_definitions(velkora_deps INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION
                           BOOST_BEAST_SEPARATE_COMPILATION)
set(VELKORA_BOOST_SOURCES "${CMAKE_CURRENT_LIST_DIR}/boost_asio_src.cpp" "${CMAKE_CURRENT_LIST_DIR}/boost_beast_src.cpp")
target_include_directories(velkora_deps SYSTEM INTERFACE /usr/include/stb)
target_link_libraries(velkora_deps INTERFACE
  Threads::Threads Boost::headers nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::LUA PkgConfig::HIDAPI PkgConfig::SERIALPORT PkgConfig::UDEV PkgConfig::CURL PkgConfig::IDN2
  PkgConfig::LIBZIP PkgConfig::UUID PkgConfig::SDBUSCPP PkgConfig::X11LIBS PkgConfig::PULSE
  PkgConfig::KISSFFT PkgConfig::AVAHI PkgConfig::FMT PkgConfig::LIBPCI ${VELKORA_BACKTRACE_LIBRARY})
