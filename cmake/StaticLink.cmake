# qb_static_link(<executable>)
# Links the executable with the static archives of gRPC, protobuf, abseil,
# re2 and their own leaf libraries instead of ~80 shared objects, so start-up
# does not pay the dynamic loader for them; curl, OpenSSL and the other C
# libraries below are loaded when first called. Those without a static
# archive on the system stay shared.
#
# Our targets link the imported shared libraries; the executable's link
# command goes through static_link.py, which drops those shared objects and
# appends the archives in dependency order (from pkg-config --static).
# Test executables keep the shared link: it is cheaper to build.
option(QB_STATIC_LINK "Link quillbeam with the static archives of gRPC, protobuf, abseil and re2" ON)
# Sanitizer and fuzz builds link the ordinary way: every shared library is
# then mapped at start, the lazy ones too.
if(QB_STATIC_LINK AND NOT (QB_SANITIZE OR QB_TSAN OR QB_FUZZ))
  set(QB_STATIC_LINKED ON)
else()
  set(QB_STATIC_LINKED OFF)
endif()

# The pkg-config modules whose libraries are linked statically.
set(qb_static_modules grpc++ protobuf re2 libgit2 yaml-cpp libsodium libutf8proc pugixml uuid yaml-0.1)
# Loaded by shared libraries we keep (curl brings OpenSSL, zlib and libssh2
# along, and Debian ships no static curl we could link with its
# dependencies): a second, static copy would only add size, and two copies
# of one library in a process is asking for trouble. OpenSSL, zlib and
# libssh2 are among the lazy libraries below: the one shared copy then
# comes with the first call, from us or from curl. The C++ runtime
# (libstdc++, libgcc) is linked statically instead (-static-libstdc++
# below): its loading and relocation cost more at start than all of our
# own code does before main.
set(qb_keep_shared ssl crypto z ssh2 dl rt m pthread atomic c stdc++ gcc_s)

# C++ libraries Debian ships without an archive, compiled into the
# executable from their headers instead (name=our source of its compiled
# part=the target with its headers and definitions), so that no shared C++
# library is mapped at start.
set(qb_compiled_in fmt=src/static_fmt.cpp=fmt::fmt
  tomlplusplus=src/static_tomlplusplus.cpp=PkgConfig::TOMLPP)

# The C libraries (by -l name, or name=file where no development link
# exists) that the static executable loads when it first calls them: curl
# and what it brings (nghttp2, GnuTLS through librtmp, OpenLDAP, libpsl,
# ...), libarchive and libxml2 (ICU), libzip, libnats, and the GSSAPI
# library with Kerberos that libgit2 calls for HTTP Negotiate only; OpenSSL
# and libssh2, whose relocations and constructors were most of the loader's
# work on a run that never opens a connection or computes a digest. Only
# functions can be stubbed; a data symbol used from one of them fails the
# link unless we define it (lib/lazyload/gssapi_names.c).
# zlib is called by the readers of compressed materials only. simdjson,
# a C++ library, by the converters only (one function,
# simdjson::get_active_implementation): it brings the shared libstdc++
# along when loaded, a second copy of the C++ runtime beside the static
# one, which holds because no object, exception or allocation crosses
# between them but through that function (both allocate with the
# executable's malloc).
set(qb_lazy_libraries curl archive zip nats xml2 gssapi_krb5=libgssapi_krb5.so.2 ssl crypto ssh2
  z simdjson)

# jemalloc in place of glibc's allocator: big documents, reports and
# converter answers build millions of small nodes, and jemalloc both
# allocates them faster and backs its arenas with transparent huge pages
# (src/malloc_conf.c), which on virtual machines cuts the page-fault cost
# of fresh memory by two thirds or more. The PIC archive, since quillbeam
# is position independent.
option(QB_JEMALLOC "Link quillbeam with jemalloc's static archive when the system has it" ON)

# qb_lazy_stubs(<target> SONAME <name to dlopen> FILE <library file> [DEPENDS <targets...>])
# The stubs of every function the library file exports (cmake/lazy_stubs.py)
# as the static library <target>; linked in place of the shared library,
# they load <soname> when one of them is first called.
function(qb_lazy_stubs target)
  cmake_parse_arguments(L "" "SONAME;FILE" "DEPENDS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.S)
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${L_SONAME} ${L_FILE} ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${L_DEPENDS}
    COMMENT "lazy stubs for ${L_SONAME}" VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC lazyload)
endfunction()

# qb_lazy_library(<-l name>): the stubs of the system's lib<name> as
# qb_lazy_<name>, loading it by its SONAME.
function(qb_lazy_library name)
  set(file ${name})
  if(name MATCHES "^([^=]+)=(.+)$")
    set(name ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
  endif()
  find_library(qb_lazy_${name}_file NAMES ${file} REQUIRED)
  get_filename_component(real ${qb_lazy_${name}_file} REALPATH)
  execute_process(COMMAND objdump -p ${real} OUTPUT_VARIABLE dyn COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "SONAME +([^\n]+)" _ "${dyn}")
  qb_lazy_stubs(qb_lazy_${name} SONAME ${CMAKE_MATCH_1} FILE ${real} DEPENDS ${real})
  if(name STREQUAL "gssapi_krb5")
    target_sources(qb_lazy_${name} PRIVATE ${CMAKE_SOURCE_DIR}/lib/lazyload/gssapi_names.c)
  endif()
endfunction()

function(qb_static_link target)
  if(NOT QB_STATIC_LINKED)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # One pkg-config call for the archives and their folders: the module
  # check asks it once per kind of flag, and each call walks abseil's
  # hundred modules (23 s of every configure step).
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs ${qb_static_modules}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(static_libraries)
  set(static_dirs)
  foreach(flag ${flags})
    if(flag MATCHES "^-l(.+)")
      list(APPEND static_libraries ${CMAKE_MATCH_1})
    elseif(flag MATCHES "^-L(.+)")
      list(APPEND static_dirs ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(lines)
  foreach(name ${static_libraries})
    if(name IN_LIST qb_keep_shared)
      continue()
    endif()
    set(archive)
    foreach(dir ${static_dirs} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
      if(EXISTS ${dir}/lib${name}.a)
        set(archive ${dir}/lib${name}.a)
        break()
      endif()
    endforeach()
    if(archive)
      list(APPEND lines "static ${name} ${archive}")
    endif()
  endforeach()
  # The archives need what the shared objects brought along.
  foreach(name ${static_libraries})
    if(name IN_LIST qb_keep_shared AND NOT (TARGET lazyload AND name IN_LIST qb_lazy_libraries))
      list(APPEND lines "shared -l${name}")
    endif()
  endforeach()
  # Debian's libgit2.pc leaves out the GSSAPI library its archive calls
  # (loaded on first call below when the stubs are built).
  if(NOT TARGET lazyload)
    list(APPEND lines "shared -l:libgssapi_krb5.so.2")
  endif()
  if(QB_JEMALLOC)
    find_library(qb_jemalloc_archive NAMES libjemalloc_pic.a)
    if(qb_jemalloc_archive)
      # First among the archives, so malloc and operator new resolve to it
      # before any other archive could pull glibc's in.
      list(PREPEND lines "static jemalloc ${qb_jemalloc_archive}")
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/malloc_conf.c)
    else()
      message(STATUS "libjemalloc_pic.a not found: quillbeam keeps glibc's allocator")
    endif()
  endif()
  # The C++ runtime in the executable; the shared forms pkg-config lists
  # stay out of the command.
  foreach(name stdc++ gcc_s)
    list(REMOVE_ITEM lines "shared -l${name}")
  endforeach()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  foreach(entry ${qb_compiled_in})
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 source)
    list(GET parts 2 headers)
    if(NOT TARGET qb_compiled_${name})
      add_library(qb_compiled_${name} STATIC ${CMAKE_SOURCE_DIR}/${source})
      target_link_libraries(qb_compiled_${name} PRIVATE ${headers})
      set_target_properties(qb_compiled_${name} PROPERTIES UNITY_BUILD OFF)
    endif()
    list(APPEND lines "static ${name} $<TARGET_FILE:qb_compiled_${name}>")
    add_dependencies(${target} qb_compiled_${name})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:qb_compiled_${name}>)
  endforeach()
  list(REMOVE_DUPLICATES lines)
  # Shared libraries loaded on first use instead (lib/lazyload): with their
  # dependencies they are most of what the loader would map at every start.
  if(TARGET lazyload)
    set(lazy_lines)
    foreach(entry ${qb_lazy_libraries})
      string(REGEX REPLACE "=.*" "" lazy ${entry})
      if(NOT TARGET qb_lazy_${lazy})
        qb_lazy_library(${entry})
      endif()
      list(APPEND lazy_lines "static ${lazy} $<TARGET_FILE:qb_lazy_${lazy}>")
      add_dependencies(${target} qb_lazy_${lazy})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:qb_lazy_${lazy}>)
    endforeach()
    list(PREPEND lines ${lazy_lines} "static lazyload $<TARGET_FILE:lazyload>")
  endif()
  # The empty destructors the start-up check reads, in a few pages
  # (cmake/static_link.py).
  if(QB_HAVE_LLD)
    list(APPEND lines "order-empty-destructors")
    # What start-up and the hook leaves run, side by side
    # (bench/trace/hot_functions.sh writes the list).
    set(hot ${CMAKE_SOURCE_DIR}/cmake/hot_functions.txt)
    if(EXISTS ${hot})
      list(APPEND lines "order-hot-functions ${hot}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${hot})
    endif()
  endif()
  string(REPLACE ";" "\n" content "${lines}")
  set(plan ${CMAKE_CURRENT_BINARY_DIR}/${target}.static-link)
  file(GENERATE OUTPUT ${plan} CONTENT "${content}\n")
  set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK
    "${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/static_link.py ${plan} --")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${plan} ${CMAKE_SOURCE_DIR}/cmake/static_link.py)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  # descriptor.proto and the well-known types in protobuf's archive register
  # themselves before main (a quarter of the instructions of a `--help`, most
  # of them parsing descriptor.proto); wrapped, their registration waits
  # with that of our own files (lib/protoreg).
  target_link_libraries(${target} PRIVATE protoreg_deferred)
  # Destructors with an empty body (those of generated messages' default
  # instances) are not registered to run at exit (src/empty_destructors.c).
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/empty_destructors.c)
  target_link_options(${target} PRIVATE -Wl,--wrap=__cxa_atexit)
  # Static initialisers (.text.startup), cold paths (.text.unlikely) and
  # exit code each in one run of pages, as GNU ld's default script keeps
  # them: lld interleaves them through 18 MB of code, and start-up then
  # faults in a fifth more pages.
  if(QB_HAVE_LLD)
    target_link_options(${target} PRIVATE -Wl,-z,keep-text-section-prefix)
  endif()
  # The executable's ~37,000 relative relocations packed as a bitmap
  # (DT_RELR): 7 KB for the loader to read at start instead of 900 KB.
  # Needs glibc 2.36; checked by running a packed program.
  if(QB_HAVE_LLD AND NOT DEFINED QB_HAVE_RELR)
    include(CheckCSourceRuns)
    file(READ ${CMAKE_SOURCE_DIR}/src/relr_marker.c marker)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld -pie -Wl,--pack-dyn-relocs=relr)
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    check_c_source_runs("${marker}\nstatic const char* p = \"x\";\nint main(void) { return p[0] != 'x'; }"
      QB_HAVE_RELR)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    unset(CMAKE_REQUIRED_FLAGS)
  endif()
  if(QB_HAVE_RELR)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/relr_marker.c)
    target_link_options(${target} PRIVATE -Wl,--pack-dyn-relocs=relr)
  endif()
endfunction()
