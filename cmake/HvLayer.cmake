# hv_layer(<name> [DEPS targets...] [PRIVATE_LIBS targets...])
# One static library per layer of the program, made of every .cpp in the layer's
# folder (plus posix/ or windows/ for the platform's own parts). Layers link
# downward only; list the layers below in DEPS.
function(hv_layer name)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB os_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
  else()
    file(GLOB os_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp)
  endif()
  list(APPEND srcs ${os_srcs})
  if(srcs)
    add_library(hv_${name} STATIC ${srcs})
    target_include_directories(hv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(hv_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_LIBS})
    target_compile_options(hv_${name} PRIVATE ${HV_FUZZ_COVERAGE})
  else()
    add_library(hv_${name} INTERFACE)
    target_include_directories(hv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(hv_${name} INTERFACE ${L_DEPS} ${L_PRIVATE_LIBS})
  endif()
endfunction()

# hv_unit_tests(<layer> [LIBS extra...]): every .cpp in tests/unit/<layer>/ (plus
# its posix/ or windows/ subfolder) becomes one GoogleTest program, unit_<layer>.
function(hv_unit_tests layer)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.cpp)
  if(WIN32)
    file(GLOB os_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/windows/*.cpp)
  else()
    file(GLOB os_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/posix/*.cpp)
  endif()
  list(APPEND srcs ${os_srcs})
  if(NOT srcs)
    return()
  endif()
  add_executable(unit_${layer} ${srcs})
  target_link_libraries(unit_${layer} PRIVATE hv_${layer} ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(unit_${layer} PRIVATE HV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  if(CMAKE_CROSSCOMPILING)
    # The cross build runs its test programs itself (under wine), not through ctest.
    return()
  endif()
  gtest_discover_tests(unit_${layer} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# hv_test_compile_options(): test programs are built for the build's speed. The
# code under test keeps the build's optimisation; the tests' own code needs none,
# and line tables are all a failure's stack trace needs (this halves the cost of
# compiling a test file, most of which is template code from GoogleTest and JSON).
macro(hv_test_compile_options)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-O1 -g1)
  endif()
endmacro()
