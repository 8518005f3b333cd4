# qb_static_link(<executable>)
# Links the executable with the static archives of gRPC, protobuf, abseil,
# re2 and their own leaf libraries instead of ~80 shared objects, so start-up
# does not pay the dynamic loader for them. Libraries that other shared
# objects we keep (curl, libgit2, libarchive) load anyway (OpenSSL, zlib)
# and those without a static archive on the system stay shared.
#
# Our targets link the imported shared libraries; the executable's link
# command goes through static_link.py, which drops those shared objects and
# appends the archives in dependency order (from pkg-config --static).
# Test executables keep the shared link: it is cheaper to build.
option(QB_STATIC_LINK "Link quillbeam with the static archives of gRPC, protobuf, abseil and re2" ON)

# The pkg-config modules whose libraries are linked statically.
set(qb_static_modules grpc++ protobuf re2 libgit2 yaml-cpp libsodium libutf8proc pugixml uuid)
# Loaded by shared libraries we keep (curl brings OpenSSL, zlib and libssh2
# along, and Debian ships no static curl we could link with its
# dependencies): a second, static copy would only add
# size, and two copies of one library in a process is asking for trouble.
set(qb_keep_shared ssl crypto z ssh2 dl rt m pthread atomic c stdc++ gcc_s)

function(qb_static_link target)
  if(NOT QB_STATIC_LINK OR QB_SANITIZE OR QB_TSAN OR QB_FUZZ)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  pkg_check_modules(QB_STATIC REQUIRED ${qb_static_modules})
  set(lines)
  foreach(name ${QB_STATIC_STATIC_LIBRARIES})
    if(name IN_LIST qb_keep_shared)
      continue()
    endif()
    set(archive)
    foreach(dir ${QB_STATIC_STATIC_LIBRARY_DIRS} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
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
  foreach(name ${QB_STATIC_STATIC_LIBRARIES})
    if(name IN_LIST qb_keep_shared)
      list(APPEND lines "shared -l${name}")
    endif()
  endforeach()
  # Debian's libgit2.pc leaves out the GSSAPI library its archive calls.
  list(APPEND lines "shared -l:libgssapi_krb5.so.2")
  list(REMOVE_DUPLICATES lines)
  string(REPLACE ";" "\n" content "${lines}")
  set(plan ${CMAKE_CURRENT_BINARY_DIR}/${target}.static-link)
  file(WRITE ${plan} "${content}\n")
  set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK
    "${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/static_link.py ${plan} --")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${plan} ${CMAKE_SOURCE_DIR}/cmake/static_link.py)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
endfunction()
