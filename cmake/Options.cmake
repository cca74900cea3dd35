# Compiler cache, warnings and sanitizers shared by every target.

find_program(VK_CCACHE ccache)
if(VK_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VK_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${VK_CCACHE})
endif()

function(vk_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
        -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
        -Wno-missing-field-initializers)
    if(VK_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(VK_FUZZ)
    # Everything the fuzz targets link is instrumented for coverage and checked by the sanitizers.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(VK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # Instrumented programs carry millions of pointers to their checks' static data; as
    # position-independent executables each would be relocated at every start (a test program
    # touched 400 MiB before its first test, and every test runs in a process of its own).
    add_link_options(-fsanitize=address,undefined -no-pie)
endif()

# vk_add_test(NAME name LABEL unit|peer|e2e SOURCES ... LIBS ...)
# One GoogleTest program per library; every TEST becomes a CTest test carrying the label.
function(vk_add_test)
    cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT VK_BUILD_TESTS)
        return()
    endif()
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    # scripts/test runs these programs in the sanitizer build only; this build need not make them.
    if(T_NAME IN_LIST VK_TESTS_BUILT_ELSEWHERE)
        set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    vk_set_warnings(${T_NAME})
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
        DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_NAME}.")
endfunction()
