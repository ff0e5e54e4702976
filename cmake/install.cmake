# Install rules, and the packages pkg-config and find_package read.
include(CMakePackageConfigHelpers)

set(_pop3lib_libs pop3lib tyvcsock maillib kivlib)
# The headers include one another by plain name, so they share one folder.
set(POP3LIB_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pop3lib)
set(_pop3lib_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/pop3lib)

foreach(lib IN LISTS _pop3lib_libs)
  get_target_property(_dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  list(TRANSFORM _dirs PREPEND "$<BUILD_INTERFACE:")
  list(TRANSFORM _dirs APPEND ">")
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               ${_dirs} "$<INSTALL_INTERFACE:${POP3LIB_INSTALL_INCLUDEDIR}>")
endforeach()

# The build tree's RUNPATHs are set by hand: the ones CMake makes for
# binaries it rewrites at install end in an empty entry (room for the
# rewrite; all of kivlib's are empty), which the loader takes for the
# current directory. Each binary's, relative to itself, names its own
# libraries' folders; the install sets the installed one's in place.
function(_pop3lib_build_rpath target)
  get_target_property(_dir ${target} BINARY_DIR)
  set(_rpath "")
  foreach(dep IN LISTS ARGN)
    get_target_property(_dep_dir ${dep} BINARY_DIR)
    file(RELATIVE_PATH _rel ${_dir} ${_dep_dir})
    list(APPEND _rpath "$ORIGIN/${_rel}")
  endforeach()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${_rpath}")
endfunction()
_pop3lib_build_rpath(kivlib)
_pop3lib_build_rpath(tyvcsock kivlib)
_pop3lib_build_rpath(maillib kivlib)
_pop3lib_build_rpath(pop3lib tyvcsock maillib kivlib)
_pop3lib_build_rpath(pop3poll pop3lib tyvcsock maillib kivlib)

set(_installed_rpath_lib "")
set(_installed_rpath_bin "")
if(POP3LIB_INSTALL_RPATH)
  file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  # %ORIGIN% becomes $ORIGIN in the install script.
  set(_installed_rpath_lib "%ORIGIN%")
  set(_installed_rpath_bin "%ORIGIN%/${_bin_to_lib}")
endif()

install(TARGETS ${_pop3lib_libs} EXPORT pop3libTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(TARGETS pop3poll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
# The installed binaries' RUNPATHs: relative to their place, or none.
set(_rpath_files "")
foreach(lib IN LISTS _pop3lib_libs)
  list(APPEND _rpath_files "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}>=${_installed_rpath_lib}")
endforeach()
list(APPEND _rpath_files "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:pop3poll>=${_installed_rpath_bin}")
install(CODE "
  foreach(_entry IN ITEMS ${_rpath_files})
    string(FIND \"\${_entry}\" \"=\" _eq)
    string(SUBSTRING \"\${_entry}\" 0 \${_eq} _file)
    math(EXPR _eq \"\${_eq} + 1\")
    string(SUBSTRING \"\${_entry}\" \${_eq} -1 _rpath)
    string(REPLACE \"%ORIGIN%\" \"\\$ORIGIN\" _rpath \"\${_rpath}\")
    set(_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_file}\")
    unset(_have)
    file(READ_ELF \"\${_path}\" RUNPATH _have)
    if(NOT _have)
    elseif(_rpath STREQUAL \"\")
      file(RPATH_REMOVE FILE \"\${_path}\")
    else()
      file(RPATH_SET FILE \"\${_path}\" NEW_RPATH \"\${_rpath}\")
    endif()
  endforeach()" COMPONENT Runtime)
install(FILES ${POP3LIB_PUBLIC_INCLUDE}/pop3lib.h ${POP3LIB_PLATFORM_INCLUDE}/tyvcsock.h
              ${POP3LIB_PLATFORM_INCLUDE}/maillib.h ${POP3LIB_PLATFORM_INCLUDE}/kivlib.h
        DESTINATION ${POP3LIB_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/tools/pop3poll/pop3poll.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/pop3poll/pop3poll.bash-completion)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/pop3poll/pop3poll.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pop3poll
          COMPONENT Runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

# CMake: pop3lib::pop3lib and the layers pop3lib::tyvcsock, ::maillib, ::kivlib.
install(EXPORT pop3libTargets NAMESPACE pop3lib:: DESTINATION ${_pop3lib_cmakedir}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pop3libConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pop3libConfig.cmake INSTALL_DESTINATION ${_pop3lib_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pop3libConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pop3libConfig.cmake ${PROJECT_BINARY_DIR}/pop3libConfigVersion.cmake
        DESTINATION ${_pop3lib_cmakedir} COMPONENT Development)

# pkg-config: the prefix is the one installed to (cmake --install --prefix),
# so it is filled in at install time; the rest now.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(PC_PREFIX "@PC_PREFIX@")
foreach(lib IN LISTS _pop3lib_libs)
  get_target_property(PC_VERSION ${lib} VERSION)
  set(_stage ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${lib}.pc.in ${_stage}.in @ONLY)
  install(CODE "set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${_stage}.in\" \"${_stage}\" @ONLY)" COMPONENT Development)
  install(FILES ${_stage} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endforeach()
