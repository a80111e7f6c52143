# The bundle layout the path rules rely on:
#   Brelvo.app/Contents/{Info.plist,MacOS/Brelvo,PlugIns/Brelvo.appex/...}
set(BV_APP_DIR ${PROJECT_BINARY_DIR}/Brelvo.app)
set(BV_APPEX_DIR ${BV_APP_DIR}/Contents/PlugIns/Brelvo.appex)
