# Imported targets for the suite's Debian dependencies, found once for every component.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
# gSOAP 2.8 with OpenSSL; its flags change the runtime's structures, so they travel with the target.
pkg_check_modules(GSOAPSSL REQUIRED IMPORTED_TARGET gsoapssl++)
find_program(GSOAP_SOAPCPP2 soapcpp2 REQUIRED)

find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(tavi_mbedcrypto INTERFACE)
target_link_libraries(tavi_mbedcrypto INTERFACE ${MBEDCRYPTO_LIB})

find_library(INIPARSER_LIB iniparser REQUIRED)
add_library(tavi_iniparser INTERFACE)
target_include_directories(tavi_iniparser INTERFACE /usr/include/iniparser)
target_link_libraries(tavi_iniparser INTERFACE ${INIPARSER_LIB})

# Qt 5: Core and Network for the certificate manager's services; the widget and web parts only
# with TAVI_BUILD_GUI (tests run them on the offscreen platform).
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network)
if(TAVI_BUILD_GUI)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Gui Widgets Svg Test WebKit WebKitWidgets)
endif()
