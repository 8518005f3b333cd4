# A ThreadSanitizer build that compiles only the code whose threads its
# tests are about.
#
# The concurrency tests (qb_tsan_test) name the libraries they exercise;
# those, and the libraries every thread goes through or whose data they
# share (QB_TSAN_ALWAYS), are
# compiled here with the sanitizer. Every other static library of the tree
# is taken as its plain archive from an ordinary build of the same sources
# (QB_TSAN_PLAIN_FROM, the CI's build/), the way the system's gRPC and
# protobuf already are: ThreadSanitizer does not see memory accesses in that
# code, but it still sees its threads, locks and allocations, which go
# through the C library's entry points it intercepts. The CI's ThreadSanitizer
# stage compiled the whole material table and the message code for one test
# before this, half of its time.
#
# A plain library keeps its place in the build graph, so the link lines stay
# what CMake derives from the targets' dependencies: its own sources give way
# to one empty file, its archive from the other build is linked right after
# it, and the folders it makes headers in (generated messages) are read from
# the other build, where they were generated from the same files. A library
# whose archive is missing there is compiled here as before.

# The message code stays instrumented: its generated parsing and merging
# write the messages the tests race on.
set(QB_TSAN_ALWAYS base http qb_proto sigstore_proto connect_test_proto CACHE STRING
  "Libraries a ThreadSanitizer build always instruments")
set(QB_TSAN_PLAIN_FROM "" CACHE PATH
  "An ordinary build of this tree whose archives a ThreadSanitizer build links for the libraries its tests do not exercise (empty: instrument everything)")

function(qb_tsan_plain)
  if(NOT QB_TSAN OR NOT QB_TSAN_PLAIN_FROM)
    return()
  endif()
  get_property(instrumented GLOBAL PROPERTY QB_TSAN_INSTRUMENTED)
  list(APPEND instrumented ${QB_TSAN_ALWAYS})
  set(stub ${CMAKE_BINARY_DIR}/qb_tsan_plain_stub.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// The archive of the plain build stands in for this library.\n")
  qb_unity_collect(${CMAKE_SOURCE_DIR} targets)
  set(taken 0)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR imported OR target IN_LIST instrumented)
      continue()
    endif()
    get_target_property(bin ${target} BINARY_DIR)
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${bin})
    set(archive ${QB_TSAN_PLAIN_FROM}/${rel}/lib${target}.a)
    if(NOT EXISTS ${archive})
      message(STATUS "ThreadSanitizer build: ${target} compiled here (no ${archive})")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES SOURCES ${stub} UNITY_BUILD OFF)
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      set(links)
    endif()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archive};${links}")
    foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${target} ${prop})
      if(dirs)
        string(REPLACE "${CMAKE_BINARY_DIR}/" "${QB_TSAN_PLAIN_FROM}/" dirs "${dirs}")
        set_target_properties(${target} PROPERTIES ${prop} "${dirs}")
      endif()
    endforeach()
    math(EXPR taken "${taken} + 1")
  endforeach()
  message(STATUS "ThreadSanitizer build: ${taken} libraries linked plain from ${QB_TSAN_PLAIN_FROM}")
endfunction()
