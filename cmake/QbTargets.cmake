# Helpers that keep the per-folder CMakeLists.txt files short.

# Files per unity batch; 0 compiles each target's batched files as one unit.
# Most of a batch's time goes to the headers and the templates they
# instantiate, which a batch pays once whatever its size: the 44 files of
# the platform commands take 66 CPU-s as one unit and 135 as four batches
# of eight. A small size rebuilds less after touching one file.
set(QB_UNITY_BATCH_SIZE 0 CACHE STRING "Files per unity batch (0: one unit per target)")

# One precompiled GoogleTest header that every test executable reuses:
# parsing gtest.h and gmock.h cost each test unit about 3 CPU-s, as much
# as a small test file's own code. It holds system headers only, so a
# cached one built in another clone names the same files.
if(NOT EXISTS ${CMAKE_BINARY_DIR}/qb_test_pch.cpp)
  file(WRITE ${CMAKE_BINARY_DIR}/qb_test_pch.cpp "")
endif()
add_library(qb_test_pch OBJECT ${CMAKE_BINARY_DIR}/qb_test_pch.cpp)
# g++ takes the header only where the same macros are defined: -pthread
# (_REENTRANT) reaches most tests through their libraries, so all get it.
target_link_libraries(qb_test_pch PRIVATE GTest::gtest GTest::gmock)
target_compile_options(qb_test_pch PRIVATE -pthread)
target_precompile_headers(qb_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
function(qb_reuse_test_pch target)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM qb_test_pch)
endfunction()

# qb_optimised(<target>)
# Compiles a library with the optimiser whatever the build type: code the
# hooks run in every assistant tool call, or that tests and benchmarks run
# hot. Where the CI build type builds no benchmark driver, -O1 is enough for
# the tests and compiles a third faster than -O2 (which the release build
# types give everything anyway).
function(qb_optimised target)
  if(CMAKE_BUILD_TYPE STREQUAL "CI" AND NOT QB_BENCH)
    target_compile_options(${target} PRIVATE -O1)
  else()
    target_compile_options(${target} PRIVATE -O2)
  endif()
endfunction()

# qb_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SHARDS n]
#         [UNITY])
# One GoogleTest executable registered as one CTest test, run from the
# source folder so tests can reach fixtures beside them. With SHARDS, a slow
# executable becomes n CTest tests <name>.<i>of<n>, each running every n-th
# case (GoogleTest's sharding), so a parallel run does not wait on it.
# UNITY compiles its files as one unit: end-to-end suites of one folder
# include the same fakes, messages and harness, whose parsing and templates
# are most of each file's cost (the four push suites: 23 CPU-s as one unit,
# 54 apart).
function(qb_test name)
  cmake_parse_arguments(T "UNITY" "SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH_SIZE})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qb_reuse_test_pch(${name})
  set(env "QB_SOURCE_DIR=${CMAKE_SOURCE_DIR};QB_BINARY_DIR=${CMAKE_BINARY_DIR};QB_TESTDATA=${CMAKE_SOURCE_DIR}/../shared/testdata")
  set(tests)
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      set(test ${name}.${n}of${T_SHARDS})
      add_test(NAME ${test} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${test} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${test})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # The fuzz targets of its folders may join it (qb_fuzz); end-to-end suites
  # are left out, and the first executable of a folder is taken.
  set(dirs)
  foreach(src ${T_SOURCES})
    if(NOT src MATCHES "_e2e_test\\.cpp$")
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      get_filename_component(src_dir ${src} DIRECTORY)
      list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR} ${src_dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir ${dirs})
    get_property(known GLOBAL PROPERTY "QB_TESTS_OF:${dir}")
    if(NOT known)
      set_property(GLOBAL PROPERTY "QB_TESTS_OF:${dir}" ${name})
    endif()
  endforeach()
endfunction()

# qb_proto_library(<target> ROOT <dir> PROTOS <files relative to ROOT...>
#                  [GRPC] [DEPS <proto targets...>] [IMPORTS <dirs...>])
# Generates C++ (and gRPC stubs with GRPC) from .proto files laid out by
# package under ROOT, into one static library. Generated headers are
# included by their path below ROOT ("cas/v1/cas.pb.h"). The files register
# their descriptors on first use instead of before main (lib/protoreg).
function(qb_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS;DEPS;IMPORTS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  set(import_args -I${P_ROOT})
  foreach(dir ${P_IMPORTS})
    list(APPEND import_args -I${dir})
  endforeach()
  list(APPEND import_args -I/usr/include)
  set(srcs)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    set(cmd ${PROTOC_BIN} ${import_args} --cpp_out=${out})
    if(P_GRPC)
      list(APPEND gen ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
      list(APPEND cmd --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    # Descriptors are registered on demand (lib/protoreg), not before main.
    add_custom_command(OUTPUT ${gen}
      COMMAND ${cmd} ${P_ROOT}/${proto}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/proto_register.py ${out}/${stem}.pb.cc
      DEPENDS ${P_ROOT}/${proto} ${PROTOC_BIN} ${CMAKE_SOURCE_DIR}/cmake/proto_register.py
      COMMENT "protoc ${proto}" VERBATIM)
    list(APPEND srcs ${gen})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf protoreg ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to warn about. Compiled in batches: the
  # protobuf and gRPC headers dominate the cost of each generated file.
  # Message code defines two file-level arrays of one name in every file
  # (schemas, file_default_instances); within a batch each file's pair is
  # renamed after the batch's per-file identifier. The reflection header,
  # which has a member of that name, is read before the renaming starts.
  target_compile_options(${target} PRIVATE -w)
  set(before "#include <google/protobuf/generated_message_reflection.h>
#define QB_PB_CAT2(a, b) a##b
#define QB_PB_CAT(a, b) QB_PB_CAT2(a, b)
#define schemas QB_PB_CAT(schemas_, QB_UNITY_ID)
#define file_default_instances QB_PB_CAT(file_default_instances_, QB_UNITY_ID)")
  set(after "#undef schemas
#undef file_default_instances")
  # Twelve to a batch: the generated code itself is most of their cost, so
  # larger batches save little and leave one long unit.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12
    UNITY_BUILD_UNIQUE_ID QB_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
endfunction()

# qb_library(<target> [LIBS <targets...>] [INCLUDE_ROOT <dir>] [TEST_LIBS <targets...>]
#            [TEST_SHARDS n] [UNITY] [UNITY_TESTS] [EXCLUDE <files...>])
# A static library made of the .cpp files of the current folder; files named
# *_test.cpp become one test executable <target>_test; *_e2e_test.cpp (end-to-end
# suites: the built executables run against the fakes, each an executable
# of its own declared with qb_test beside it), *_fuzz.cpp, *_bench.cpp and
# *_main.cpp (programs) are left to their own rules. Headers are included by their path
# below INCLUDE_ROOT (default: the parent folder, so "base/error.h").
# EXCLUDE names sources (relative to the folder, or absolute) that a smaller library
# declared beside it compiles instead, so that its users link less.
# UNITY compiles the library's files in unity batches (QB_UNITY_BATCH_SIZE),
# UNITY_TESTS the test executable's too: g++ instantiates the templates that the gRPC,
# protobuf and JSON headers use once per translation unit, which costs the
# folders above the frame layer several seconds a file. Names at file scope
# (anonymous namespaces included) must then differ between the files of
# the folder.
function(qb_library target)
  cmake_parse_arguments(L "UNITY;UNITY_TESTS" "INCLUDE_ROOT;TEST_SHARDS" "LIBS;TEST_LIBS;EXCLUDE"
    ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(f ${L_EXCLUDE})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(REMOVE_ITEM all ${f})
  endforeach()
  set(srcs)
  set(tests)
  foreach(f ${all})
    if(f MATCHES "_e2e_test\\.cpp$")
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_(fuzz|bench|main)\\.cpp$")
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(NOT L_INCLUDE_ROOT)
    get_filename_component(L_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${L_INCLUDE_ROOT})
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  if(tests)
    qb_test(${target}_test SOURCES ${tests} LIBS ${target} ${L_TEST_LIBS} SHARDS ${L_TEST_SHARDS})
    # A library's unit tests take its folder's fuzz targets before any other
    # test executable declared there.
    set_property(GLOBAL PROPERTY "QB_TESTS_OF:${CMAKE_CURRENT_SOURCE_DIR}" ${target}_test)
  endif()
  if(L_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH_SIZE})
  endif()
  if(L_UNITY_TESTS AND tests)
    set_target_properties(${target}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH_SIZE})
  endif()
endfunction()

# qb_fuzz(<name> SOURCES <files...> LIBS <targets...> [SEEDS <dirs or files...>] [SECONDS n])
# A fuzz target written against the libFuzzer entry point, run by CTest for
# SECONDS (default QB_FUZZ_SECONDS) over its seeds, crash reproducers kept
# there included (label "fuzz").
# With QB_FUZZ it is an executable of its own: a libFuzzer binary with
# clang, else linked with our driver (testing/fuzz), coverage-guided as
# QB_FUZZ instruments the build; scripts/fuzz finds every target through
# build-dir/fuzz/<name>.txt (executable, then seeds).
# Otherwise (qb_fuzz_bundle) the target joins the unity unit of its folder's
# test executable, which runs it as `<test> --qb-fuzz=<name>`: a fuzz source
# parses the same headers as the tests beside it, which was most of the
# cost of compiling it alone, and shares their link. A folder without a test
# executable keeps executables of its own. Names at file scope must then
# differ from those of the folder's test files.
set(QB_FUZZ_SECONDS 3 CACHE STRING
  "How long each fuzz target's test mutates its seeds after replaying them")
# An instrumented input runs several times slower than the driver's ten
# seconds a plain one may take.
function(qb_fuzz_timeout out)
  set(${out} "" PARENT_SCOPE)
  if(QB_SANITIZE OR QB_TSAN)
    set(${out} -timeout=60 PARENT_SCOPE)
  endif()
endfunction()

function(qb_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS ${QB_FUZZ_SECONDS})
  endif()
  if(NOT QB_FUZZ)
    # Decided once every test executable is declared: the material kinds'
    # tests are declared by the folder above theirs.
    set(srcs)
    foreach(src ${F_SOURCES})
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND srcs ${src})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY QB_FUZZ_TARGETS ${name})
    set_property(GLOBAL PROPERTY QB_FUZZ_SOURCES_${name} ${srcs})
    set_property(GLOBAL PROPERTY QB_FUZZ_LIBS_${name} ${F_LIBS})
    set_property(GLOBAL PROPERTY QB_FUZZ_ARGS_${name} ${F_SEEDS} -seconds=${F_SECONDS})
    set_property(GLOBAL PROPERTY QB_FUZZ_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL PROPERTY QB_FUZZ_BIN_${name} ${CMAKE_CURRENT_BINARY_DIR})
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  string(REPLACE ";" "\n" seed_lines "${F_SEEDS}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name}.txt
    CONTENT "$<TARGET_FILE:${name}>\n${seed_lines}\n")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  else()
    target_link_libraries(${name} PRIVATE qb_fuzz_driver)
    qb_fuzz_timeout(timeout)
    add_test(NAME ${name} COMMAND ${name} ${F_SEEDS} -seconds=${F_SECONDS} ${timeout})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()

# Places the fuzz targets of a build without QB_FUZZ (see qb_fuzz); called
# once every folder is read, before the unity batches are written.
function(qb_fuzz_bundle)
  qb_fuzz_timeout(timeout)
  get_property(names GLOBAL PROPERTY QB_FUZZ_TARGETS)
  foreach(name ${names})
    foreach(key SOURCES LIBS ARGS DIR BIN)
      get_property(${key} GLOBAL PROPERTY QB_FUZZ_${key}_${name})
    endforeach()
    get_property(exe GLOBAL PROPERTY "QB_TESTS_OF:${DIR}")
    if(exe)
      get_target_property(exe_dir ${exe} SOURCE_DIR)
      get_target_property(unity ${exe} UNITY_BUILD)
      if(NOT unity)
        # Tests not written to share a unit keep their own, but for the first,
        # which the fuzz sources join for its headers.
        get_target_property(tests ${exe} SOURCES)
        list(FILTER tests INCLUDE REGEX "\\.cpp$")
        list(POP_FRONT tests)
        foreach(test ${tests})
          get_filename_component(test ${test} ABSOLUTE BASE_DIR ${exe_dir})
          set_source_files_properties(${test} DIRECTORY ${exe_dir} PROPERTIES
            SKIP_UNITY_BUILD_INCLUSION ON)
        endforeach()
        set_target_properties(${exe} PROPERTIES UNITY_BUILD ON
          UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH_SIZE})
      endif()
      target_sources(${exe} PRIVATE ${SOURCES})
      # Each target's entry point gets a name of its own in the unit.
      set_source_files_properties(${SOURCES} DIRECTORY ${exe_dir} PROPERTIES
        QB_UNITY_BEFORE "#include \"fuzz_driver.h\"\n#define LLVMFuzzerTestOneInput qb_fuzz_entry_${name}"
        QB_UNITY_AFTER "#undef LLVMFuzzerTestOneInput\nQB_FUZZ_BUNDLED(${name})")
      get_target_property(links ${exe} LINK_LIBRARIES)
      list(REMOVE_ITEM links GTest::gtest_main)
      set_target_properties(${exe} PROPERTIES LINK_LIBRARIES "${links}")
      target_link_libraries(${exe} PRIVATE ${LIBS} qb_fuzz_bundle)
      add_test(NAME ${name} COMMAND ${exe} --qb-fuzz=${name} ${ARGS} ${timeout}
        WORKING_DIRECTORY ${BIN})
    else()
      add_executable(${name} ${SOURCES})
      target_link_libraries(${name} PRIVATE ${LIBS} qb_fuzz_driver)
      add_test(NAME ${name} COMMAND ${name} ${ARGS} ${timeout} WORKING_DIRECTORY ${BIN})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endfunction()

# qb_untraced(<target>)
# Builds a target without the fuzz build's coverage instrumentation: for
# programs run during the build, which do not link the fuzz driver that
# holds the coverage callbacks.
function(qb_untraced target)
  if(NOT QB_COVERAGE_FLAGS)
    return()
  endif()
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts)
    list(REMOVE_ITEM opts ${QB_COVERAGE_FLAGS})
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${opts}")
  endif()
endfunction()

# qb_tsan_test(<name> SOURCES <test files...> LIBS <targets...> [INSTRUMENT <targets...>]
#              [WITH <targets...>] FILTER <gtest filter>)
# In a ThreadSanitizer build (QB_TSAN), a test executable of just the given
# test files, run with the filter under the label "tsan"; elsewhere nothing.
# LIBS are the libraries under test and INSTRUMENT others whose code runs on
# the test's threads: both are compiled with the sanitizer. WITH are linked
# as well but may come plain from another build (fakes, test servers; see
# cmake/TsanPlain.cmake).
# Only tests that stay clear of gRPC belong here: the system's gRPC and
# abseil are not instrumented, so their own locking is invisible to the
# sanitizer and reads as races. The target qb_tsan_tests builds them all.
function(qb_tsan_test name)
  cmake_parse_arguments(T "" "FILTER" "SOURCES;LIBS;INSTRUMENT;WITH" ${ARGN})
  if(NOT QB_TSAN)
    return()
  endif()
  if(NOT TARGET qb_tsan_tests)
    add_custom_target(qb_tsan_tests)
  endif()
  foreach(lib ${T_LIBS} ${T_INSTRUMENT})
    if(NOT lib MATCHES "::")
      set_property(GLOBAL APPEND PROPERTY QB_TSAN_INSTRUMENTED ${lib})
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  add_dependencies(qb_tsan_tests ${name})
  # Its files come from one test executable, so they share a unit as well.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH_SIZE})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${T_INSTRUMENT} ${T_WITH} GTest::gtest GTest::gmock
    GTest::gtest_main)
  qb_reuse_test_pch(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_filter=${T_FILTER}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS tsan
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/testing/tsan.supp")
endfunction()

# qb_header_examples(<target> LIBS <targets...> HEADERS <paths below src/...>
#                    [INCLUDES <headers the examples use besides their own>])
# Compiles the usage examples in the leading comments of the headers (see
# cmake/header_examples.py) as part of the build, so they keep compiling.
function(qb_header_examples target)
  cmake_parse_arguments(E "" "" "LIBS;HEADERS;INCLUDES" ${ARGN})
  set(includes)
  if(E_INCLUDES)
    set(includes --include ${E_INCLUDES})
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(deps)
  foreach(h ${E_HEADERS})
    list(APPEND deps ${CMAKE_SOURCE_DIR}/src/${h})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/header_examples.py ${out}
            ${CMAKE_SOURCE_DIR}/src ${E_HEADERS} ${includes}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/header_examples.py ${deps}
    COMMENT "Header examples of ${target}")
  add_library(${target} OBJECT ${out})
  target_link_libraries(${target} PRIVATE ${E_LIBS})
  # Examples name values they then leave alone.
  target_compile_options(${target} PRIVATE -Wno-unused-variable -Wno-unused-but-set-variable
                         -Wno-unused-result)
endfunction()
