# The Windows programs' resources (packaging/windows): an icon drawn at build time, the
# application manifest and the version information, compiled with windres into the program.
#   orvane_windows_resources(TARGET DESCRIPTION)
# The product name is "<ORVANE_BRAND_NAME> Support" in a build for a brand, else "Orvane Support";
# the file and product versions are the project's.
set(ORVANE_BRAND_NAME "" CACHE STRING "Brand name built into the programs' version information")

set(ORVANE_WINRES_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
set(ORVANE_WINRES_ICON ${PROJECT_BINARY_DIR}/packaging/orvane.ico)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${ORVANE_WINRES_ICON}
  COMMAND ${Python3_EXECUTABLE} ${ORVANE_WINRES_DIR}/make-icon.py ${ORVANE_WINRES_ICON}
  DEPENDS ${ORVANE_WINRES_DIR}/make-icon.py
  COMMENT "Drawing the programs' icon")
add_custom_target(orvane_icon DEPENDS ${ORVANE_WINRES_ICON})

function(orvane_windows_resources target description)
  set(ORVANE_RES_NAME ${target})
  set(ORVANE_RES_DESCRIPTION ${description})
  set(ORVANE_RES_ICON ${ORVANE_WINRES_ICON})
  if(ORVANE_BRAND_NAME)
    set(ORVANE_RES_PRODUCT "${ORVANE_BRAND_NAME} Support")
    set(ORVANE_RES_COMPANY "${ORVANE_BRAND_NAME}")
  else()
    set(ORVANE_RES_PRODUCT "Orvane Support")
    set(ORVANE_RES_COMPANY "Orvane")
  endif()
  set(v ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
  set(ORVANE_RES_VERSION4 ${v}.0)
  string(REPLACE "." "," ORVANE_RES_VERSION_COMMAS ${ORVANE_RES_VERSION4})
  set(dir ${PROJECT_BINARY_DIR}/packaging/${target})
  set(ORVANE_RES_MANIFEST ${dir}/${target}.manifest)
  configure_file(${ORVANE_WINRES_DIR}/app.manifest ${ORVANE_RES_MANIFEST} @ONLY)
  configure_file(${ORVANE_WINRES_DIR}/version.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS
                              "${ORVANE_WINRES_ICON};${ORVANE_RES_MANIFEST}")
  add_dependencies(${target} orvane_icon)
endfunction()
