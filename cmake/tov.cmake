# Helpers shared by every package's CMakeLists.txt.
#
#   tov_library(NAME <target> [SOURCES ...] [DEPS ...] [ASIO])
#     A static library (an interface library when it has no sources). ASIO marks a
#     target whose sources include Boost.Asio: it reuses the shared precompiled header.
#
#   tov_test(NAME <target> SOURCES ... [DEPS ...] [LABELS unit|netns|peer ...] [ASIO] [TIMEOUT s])
#     A GoogleTest executable registered with CTest under its labels (default: unit).
#
#   tov_fuzz_target(NAME <name> SOURCES ... [DEPS ...] ...)
#     A fuzz target of a parser (cmake/fuzz.cmake).

# First: the clang fuzz build instruments every target, the shared precompiled header too.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

set(TOV_PCH_HEADERS <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

# One precompiled header for every target that uses Asio.
add_library(tov_pch_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_asio.cpp)
target_link_libraries(tov_pch_asio PUBLIC Boost::headers Threads::Threads)
# Every user of the header compiles with -pthread (it defines _REENTRANT), so the header must too.
target_compile_options(tov_pch_asio PRIVATE -pthread)
target_precompile_headers(tov_pch_asio PRIVATE ${TOV_PCH_HEADERS})

# Test executables' own sources at -O0 (the code under test keeps the build's level): they are
# most of what the test build compiles, and optimising them buys the tests nothing. A header
# precompiled at one level serves only that level, so they have one of their own.
option(TOV_TEST_O0 "Compile the sources of test executables at -O0" OFF)
if(TOV_TEST_O0)
  add_library(tov_pch_asio_test STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_asio.cpp)
  target_link_libraries(tov_pch_asio_test PUBLIC Boost::headers Threads::Threads)
  target_compile_options(tov_pch_asio_test PRIVATE -pthread -O0)
  target_precompile_headers(tov_pch_asio_test PRIVATE ${TOV_PCH_HEADERS})
endif()

# Sources that define a file-local name that another source of their target defines too: a unity
# build (-DCMAKE_UNITY_BUILD=ON) compiles each of them on its own. Paths from the source root.
set(TOV_UNITY_ALONE
  clientcore/shared/coord/heartbeat.cpp
  clientcore/shared/coord/protect_test.cpp
  clientcore/shared/ipc/server.cpp
  platform/crypto/ml_dsa.cpp
  platform/http3/stream.cpp
  platform/netstack/tcp_segment.cpp
  platform/quic/connection.cpp
  platform/quic/connection_send.cpp
  platform/netstack/tcp_test.cpp
  platform/netstack/async_stack_test.cpp
  platform/tls/key_agreement.cpp
  tests/fixtures/dns_server.cpp
  vorn-core/app/router/router_test.cpp
  vorn-core/common/mux/server_test.cpp
  vorn-core/common/mux/client_test.cpp
  vorn-core/proxy/socks/client_test.cpp
  vorn-core/transport/internet/hysteria/congestion/bbr/bbr_sender_test.cpp
)

function(_tov_unity_alone)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(rel IN_LIST TOV_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(_tov_use_pch target)
  get_target_property(type ${target} TYPE)
  if(TOV_TEST_O0 AND type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM tov_pch_asio_test)
  else()
    target_precompile_headers(${target} REUSE_FROM tov_pch_asio)
  endif()
endfunction()

function(tov_library)
  cmake_parse_arguments(A "ASIO" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    _tov_unity_alone(${A_SOURCES})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
    if(A_ASIO)
      _tov_use_pch(${A_NAME})
    endif()
  else()
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(tov_test)
  cmake_parse_arguments(A "ASIO" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _tov_unity_alone(${A_SOURCES})
  if(TOV_TEST_O0)
    target_compile_options(${A_NAME} PRIVATE -O0)
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} base_testing base_testing_gate GTest::gmock GTest::gtest GTest::gtest_main)
  if(A_ASIO)
    _tov_use_pch(${A_NAME})
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TOV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
