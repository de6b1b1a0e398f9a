# LV_FUZZ: every library is compiled with coverage for libFuzzer and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so the fuzzer sees (and checks) our code, not just the targets.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LV_FUZZ needs clang (libFuzzer): configure with CXX=clang++-16, as scripts/fuzz does")
endif()
# Result<T> is std::expected, which libstdc++ 12 declares only when the compiler announces
# conditionally trivial special members (__cpp_concepts >= 202002). Clang 14 and 15 lack them;
# clang 16 has them but still announces 201907, so the value is raised by hand.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "LV_FUZZ needs clang 16 or later: clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile "
                      "libstdc++'s std::expected (no conditionally trivial special members)")
endif()
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# Clang counts a loop's bound counter that is only ever incremented as "set but not used";
# g++ does not, and those counters are there on purpose (every loop is bounded).
list(APPEND LV_WARNINGS -Wno-unused-but-set-variable)
