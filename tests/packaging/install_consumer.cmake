# Installs the built velk into a fresh prefix and builds and runs a small
# consumer three ways: find_package, pkg-config and add_subdirectory.
# Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER, FLAGS (compile and
# link flags the library needs of its users, e.g. sanitizers).
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${result}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumer program)
  run(${program})
  if(NOT last_output MATCHES "^velk [0-9]+\\.[0-9]+\\.[0-9]+: Record not found or Duplicate key on write")
    message(FATAL_ERROR "${program} printed: ${last_output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/velk.h include/velk_errors.h include/velk_version.h bin/velk
        share/man/man1/velk.1)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(GLOB sonames ${prefix}/lib*/libvelk.so.0)
if(NOT sonames)
  message(FATAL_ERROR "libvelk.so.0 not installed")
endif()
get_filename_component(libdir ${sonames} DIRECTORY)

set(consumer ${SOURCE_DIR}/tests/packaging/consumer)
set(common -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" -DCMAKE_BUILD_TYPE=Debug)

# 1. find_package against the prefix.
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/find_package -DCMAKE_PREFIX_PATH=${prefix} ${common})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
expect_consumer(${WORK_DIR}/find_package/consumer)

# 2. pkg-config, with the prefix's .pc file.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --cflags --libs velk)
string(STRIP "${last_output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
run(${C_COMPILER} ${extra} ${consumer}/consumer.c ${pkg_flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/pkg_consumer)
expect_consumer(${WORK_DIR}/pkg_consumer)

# 3. add_subdirectory of the source tree (only the library is built).
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/add_subdirectory -DVELK_SOURCE=${SOURCE_DIR} ${common})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/add_subdirectory --target consumer -j 8)
expect_consumer(${WORK_DIR}/add_subdirectory/consumer)

file(REMOVE_RECURSE ${WORK_DIR})
