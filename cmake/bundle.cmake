# The bundle layout the path rules rely on:
#   Brelvo.app/Contents/{Info.plist,MacOS/Brelvo,PlugIns/Brelvo.appex/...}
# Both Info.plist files carry the version of project(), the one place it is set.
set(BV_APP_DIR ${PROJECT_BINARY_DIR}/Brelvo.app)
set(BV_APPEX_DIR ${BV_APP_DIR}/Contents/PlugIns/Brelvo.appex)

# Writes bundle/Contents/Info.plist with the bundle's identifier and executable name.
function(bv_write_info_plist bundle identifier executable)
  file(CONFIGURE OUTPUT ${bundle}/Contents/Info.plist @ONLY CONTENT [[
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>@executable@</string>
	<key>CFBundleIdentifier</key>
	<string>@identifier@</string>
	<key>CFBundleName</key>
	<string>@executable@</string>
	<key>CFBundleShortVersionString</key>
	<string>@PROJECT_VERSION@</string>
	<key>CFBundleVersion</key>
	<string>@PROJECT_VERSION@</string>
</dict>
</plist>
]])
endfunction()

bv_write_info_plist(${BV_APP_DIR} com.brelvo.finalcut Brelvo)
bv_write_info_plist(${BV_APPEX_DIR} com.brelvo.finalcut.extension BrelvoExtension)

# The extension carries the panel page and the title templates; copied on every build so that
# edits to them reach the bundle.
set(BV_BUNDLE_RESOURCES panel MotionTemplates/Brelvo)
set(bv_resource_copies)
foreach(resource IN LISTS BV_BUNDLE_RESOURCES)
  if(EXISTS ${PROJECT_SOURCE_DIR}/resources/${resource})
    list(APPEND bv_resource_copies COMMAND ${CMAKE_COMMAND} -E copy_directory
      ${PROJECT_SOURCE_DIR}/resources/${resource} ${BV_APPEX_DIR}/Contents/Resources/${resource})
  endif()
endforeach()
add_custom_target(bv_bundle ALL ${bv_resource_copies}
  COMMENT "Assembling the bundle's resources")

# Puts target's executable into bundle's Contents/MacOS (bundle: BV_APP_DIR or BV_APPEX_DIR).
function(bv_bundle_executable target bundle)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bundle}/Contents/MacOS)
  add_dependencies(${target} bv_bundle)
endfunction()
