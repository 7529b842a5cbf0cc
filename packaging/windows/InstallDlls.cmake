# Install step (Windows package): puts beside the programs every DLL that they, the Qt plugins and
# those DLLs import, as read from their import tables. Set by the install rules before this runs:
#   TARVEX_EXECUTABLES, TARVEX_MODULES   the programs and the plugins
#   TARVEX_DLL_DIRS                      the only folders a DLL may come from (Qt's, the compiler's)
#   TARVEX_IMPORT_LIB_DIR                the compiler's import libraries of Windows' own DLLs
#   TARVEX_OBJDUMP, TARVEX_STRIP         the cross tools
#   TARVEX_NAMES_DIR                     a folder of the build to write links into

# CMake looks a DLL up by its name in lower case, which on Linux finds no Qt6Core.dll: it is given
# folders of links named in lower case, one for each folder DLLs may come from, in the same order.
set(dirs "${TARVEX_DLL_DIRS}")
set(TARVEX_DLL_DIRS "")
foreach(dir IN LISTS dirs)
  file(REAL_PATH "${dir}" dir)  # as the links will lead there
  list(APPEND TARVEX_DLL_DIRS "${dir}")
endforeach()
string(RANDOM LENGTH 12 run)  # two installs at once (cpack, cmake --install) keep apart
set(names_dir "${TARVEX_NAMES_DIR}/${run}")
set(name_dirs "")
set(index 0)
foreach(dir IN LISTS TARVEX_DLL_DIRS)
  set(names "${names_dir}/${index}")
  file(MAKE_DIRECTORY "${names}")
  file(GLOB dlls LIST_DIRECTORIES false "${dir}/*.dll" "${dir}/*.DLL")
  foreach(dll IN LISTS dlls)
    get_filename_component(name "${dll}" NAME)
    string(TOLOWER "${name}" name)
    if(NOT EXISTS "${names}/${name}")
      file(CREATE_LINK "${dll}" "${names}/${name}" SYMBOLIC)
    endif()
  endforeach()
  list(APPEND name_dirs "${names}")
  math(EXPR index "${index} + 1")
endforeach()

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${TARVEX_OBJDUMP}")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${TARVEX_EXECUTABLES}
  MODULES ${TARVEX_MODULES}
  DIRECTORIES ${name_dirs}
  # API sets are names Windows maps to its own DLLs, never files to ship.
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  CONFLICTING_DEPENDENCIES_PREFIX conflicting)
# The links' targets are kept before the links go.
set(links "${resolved}")
set(resolved "")
foreach(link IN LISTS links)
  file(REAL_PATH "${link}" dll)
  list(APPEND resolved "${dll}")
endforeach()
file(REMOVE_RECURSE "${names_dir}")

if(conflicting_FILENAMES)
  message(FATAL_ERROR "DLLs found in more than one place: ${conflicting_FILENAMES}")
endif()
# Not found in the allowed folders: only Windows' own DLLs may be missing here, and the compiler has
# an import library for each of those (kernel32.dll: libkernel32.a); anything else would be missing
# on the user's machine.
foreach(name IN LISTS unresolved)
  string(TOLOWER "${name}" lower)
  string(REGEX REPLACE "\\.dll$" "" base "${lower}")
  if(NOT lower MATCHES "\\.dll$" OR NOT EXISTS "${TARVEX_IMPORT_LIB_DIR}/lib${base}.a")
    message(FATAL_ERROR "${name} is imported but is neither Windows' own nor in ${TARVEX_DLL_DIRS}")
  endif()
endforeach()
# A DLL beside a program in the build tree, or anywhere else, is no part of the package.
foreach(dll IN LISTS resolved)
  set(allowed FALSE)
  foreach(dir IN LISTS TARVEX_DLL_DIRS)
    string(FIND "${dll}" "${dir}/" at)
    if(at EQUAL 0)
      set(allowed TRUE)
    endif()
  endforeach()
  if(NOT allowed)
    message(FATAL_ERROR "${dll} is outside the folders DLLs are taken from: ${TARVEX_DLL_DIRS}")
  endif()
endforeach()

foreach(dll IN LISTS resolved)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE SHARED_LIBRARY FILES "${dll}")
  # The compiler's runtime DLLs carry debugging information (libstdc++ has over 20 MB of it).
  if(CMAKE_INSTALL_DO_STRIP)
    get_filename_component(name "${dll}" NAME)
    execute_process(COMMAND "${TARVEX_STRIP}" --strip-unneeded "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${name}"
      RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "${TARVEX_STRIP} failed on ${name}")
    endif()
  endif()
endforeach()
