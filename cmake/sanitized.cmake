# A second build of the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer, for the tests labelled `sanitize`:
#
#   build/sanitized/lanternforge.so            lanternforge_sanitized
#   build/sanitized/variants/lanternforge_test_hooks.so
#                                              lanternforge_test_hooks_sanitized
#   build/sanitized/variants/lanternforge_expects_8_2_0.so
#                                              lanternforge_expects_8_2_0_sanitized
#   build/sanitized/lf_sanitizer_preload.so    lf_sanitizer_preload (not sanitized)
#
# The extension builds come from the same sources as their plain twins and
# link lf_core_sanitized, a sanitized copy of the host-independent library.
# The engine's programs are not built with the sanitizers, so the runtimes
# must be preloaded into them, after lf_sanitizer_preload:
# LF_SANITIZER_PRELOAD, which the tests pass to the harness as LF_PRELOAD.
#
# Included from the top-level CMakeLists.txt after include(CTest), once
# lf_core and lf_add_extension are defined.

option(LF_SANITIZE "Also build the extension with ASan and UBSan and test it" ${BUILD_TESTING})

set(LF_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)

if(LF_SANITIZE)
  # The runtimes the sanitized objects need, in the order they must be
  # preloaded. The compiler answers with the bare name when it has none.
  set(LF_SANITIZER_PRELOAD "")
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "LF_SANITIZE: ${CMAKE_CXX_COMPILER} has no ${runtime}; "
                          "install its sanitizer runtimes or configure with -DLF_SANITIZE=OFF")
    endif()
    # The real file, so the preload does not depend on the compiler's
    # development symlink.
    file(REAL_PATH "${path}" path)
    list(APPEND LF_SANITIZER_PRELOAD "${path}")
  endforeach()
  # Preloaded first: a dlopen without RTLD_DEEPBIND (which the engine's
  # programs use and the ASan runtime refuses), and UBSan's report file.
  add_library(lf_sanitizer_preload SHARED ${CMAKE_SOURCE_DIR}/tests/sanitize/preload.cpp)
  target_link_libraries(lf_sanitizer_preload PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(lf_sanitizer_preload PROPERTIES PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized)
  list(PREPEND LF_SANITIZER_PRELOAD "${CMAKE_BINARY_DIR}/sanitized/lf_sanitizer_preload.so")
  string(REPLACE ";" ":" LF_SANITIZER_PRELOAD "${LF_SANITIZER_PRELOAD}")
  message(STATUS "Lanternforge: sanitized build, runtimes ${LF_SANITIZER_PRELOAD}")
  # What a test of the sanitized build sets (a ctest ENVIRONMENT list); it
  # adds LF_SANITIZER_LOG_DIR, a directory of its own for the reports.
  # USE_ZEND_ALLOC=0 gives the engine's request memory to malloc, so that the
  # sanitizer also sees request memory used after its request or freed twice.
  set(LF_SANITIZE_TEST_ENVIRONMENT
      "USE_ZEND_ALLOC=0"
      "LF_BUILD_DIR=${CMAKE_BINARY_DIR}"
      "LF_EXTENSION=${CMAKE_BINARY_DIR}/sanitized/lanternforge.so"
      "LF_VARIANTS_DIR=${CMAKE_BINARY_DIR}/sanitized/variants"
      "LF_PRELOAD=${LF_SANITIZER_PRELOAD}")

  # lf_core again, from its own source list, with the sanitizers.
  get_target_property(lf_core_sources lf_core SOURCES)
  add_library(lf_core_sanitized STATIC ${lf_core_sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                   INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_OPTIONS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value lf_core ${property})
    if(value)
      set_property(TARGET lf_core_sanitized PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_compile_options(lf_core_sanitized PRIVATE ${LF_SANITIZE_FLAGS})
  set_target_properties(lf_core_sanitized PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized)

  # Makes the extension target `name` (made by lf_add_extension) a sanitized
  # one: its own sources compiled with the sanitizers, lf_core_sanitized in
  # place of lf_core, and the runtimes linked in as g++ does for
  # `-shared -fsanitize=...`.
  # -Bsymbolic: without RTLD_DEEPBIND (see lf_sanitizer_preload) the extension's
  # references to its own exported symbols (zend_extension_entry, ...) would
  # otherwise resolve to those of a Zend extension loaded before it.
  function(lf_sanitize_extension name)
    get_target_property(libraries ${name} LINK_LIBRARIES)
    list(TRANSFORM libraries REPLACE "^lf_core$" "lf_core_sanitized")
    set_property(TARGET ${name} PROPERTY LINK_LIBRARIES "${libraries}")
    target_compile_options(${name} PRIVATE ${LF_SANITIZE_FLAGS})
    target_link_options(${name} PRIVATE ${LF_SANITIZE_FLAGS} -Wl,-Bsymbolic)
  endfunction()

  lf_add_extension(lanternforge_sanitized "${LF_EXPECTED_PHP_VERSION}")
  lf_sanitize_extension(lanternforge_sanitized)
  set_target_properties(lanternforge_sanitized PROPERTIES
    OUTPUT_NAME lanternforge
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized)

  if(BUILD_TESTING)
    # The test build with segment hooks, sanitized, under the plain name too.
    lf_add_extension(lanternforge_test_hooks_sanitized "${LF_EXPECTED_PHP_VERSION}"
      ${CMAKE_SOURCE_DIR}/tests/test_hooks/test_hooks.cpp)
    target_compile_definitions(lanternforge_test_hooks_sanitized PRIVATE LF_TEST_HOOKS)
    lf_sanitize_extension(lanternforge_test_hooks_sanitized)
    set_target_properties(lanternforge_test_hooks_sanitized PROPERTIES
      OUTPUT_NAME lanternforge_test_hooks
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized/variants)
    # And the one that accepts another PHP version.
    lf_add_extension(lanternforge_expects_8_2_0_sanitized "8.2.0")
    lf_sanitize_extension(lanternforge_expects_8_2_0_sanitized)
    set_target_properties(lanternforge_expects_8_2_0_sanitized PROPERTIES
      OUTPUT_NAME lanternforge_expects_8_2_0
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized/variants)
    # And the one whose optimizer has another version.
    lf_add_extension(lanternforge_other_optimizer_sanitized "${LF_EXPECTED_PHP_VERSION}")
    target_compile_definitions(lanternforge_other_optimizer_sanitized PRIVATE
      LF_OPTIMIZER_VERSION=3)
    lf_sanitize_extension(lanternforge_other_optimizer_sanitized)
    set_target_properties(lanternforge_other_optimizer_sanitized PROPERTIES
      OUTPUT_NAME lanternforge_other_optimizer
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized/variants)
  endif()
endif()
