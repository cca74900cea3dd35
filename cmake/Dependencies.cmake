# Every outside library comes from Debian's packages (scripts/install-deps).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The engine closes an account browser's windows through the X server as a window manager does.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# The user's cookie for the display, read from the authority file the way X clients read it.
pkg_check_modules(XAU REQUIRED IMPORTED_TARGET xau)
if(VK_BUILD_SHELL)
    pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()
if(VK_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(VK_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in vk_asio, instead of in every translation unit that uses them.
add_library(vk_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_impl.cpp)
add_library(vk::asio ALIAS vk_asio)
target_compile_definitions(vk_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(vk_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# g++ 12 at -O2 reports a "potential null pointer dereference" inside Asio's type-erased executor
# comparison (any_io_executor's equal_ex) in every translation unit that makes an any_io_executor;
# the pointer is never null there. Interface options come after a target's own warning flags.
target_compile_options(vk_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference>)
# -pthread for everything: it defines _REENTRANT, as GTK's compile flags do.
target_compile_options(vk_asio PUBLIC -pthread)
# No precompiled header: one that holds all of Asio, Beast and JSON is some 300 MB, and loading it
# into every translation unit cost more (mostly in page faults) than each unit parsing only the
# headers it includes.
