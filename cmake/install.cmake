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

if(POP3LIB_INSTALL_RPATH)
  file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${_pop3lib_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(pop3poll PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
endif()

install(TARGETS ${_pop3lib_libs} EXPORT pop3libTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(TARGETS pop3poll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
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
