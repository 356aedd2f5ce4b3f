# Checks the branding and package settings of CMakeLists.txt at configure
# time, so that a studio's mistake stops the configure with a message that
# names the setting, instead of a broken build or package.

# The splash window is 480 by 300 and draws the artwork unscaled: any other
# size would be cut or leave a border, so it is refused here.
if(NOT EXISTS "${VANDREL_SPLASH_PNG}" OR IS_DIRECTORY "${VANDREL_SPLASH_PNG}")
  message(FATAL_ERROR "VANDREL_SPLASH_PNG: '${VANDREL_SPLASH_PNG}' is not a file; "
                      "give the path of a 480x300 PNG (-DVANDREL_SPLASH_PNG=/path/splash.png).")
endif()
# A PNG opens with its 8-byte signature and the IHDR chunk: length 13,
# "IHDR", width and height (4 bytes each, big-endian).
file(READ "${VANDREL_SPLASH_PNG}" vandrel_png_head LIMIT 24 HEX)
string(SUBSTRING "${vandrel_png_head}" 0 32 vandrel_png_magic)
if(NOT vandrel_png_magic STREQUAL "89504e470d0a1a0a0000000d49484452")
  message(FATAL_ERROR "VANDREL_SPLASH_PNG: '${VANDREL_SPLASH_PNG}' is not a PNG file; "
                      "the splash artwork must be a 480x300 PNG.")
endif()
string(SUBSTRING "${vandrel_png_head}" 32 8 vandrel_png_width)
string(SUBSTRING "${vandrel_png_head}" 40 8 vandrel_png_height)
math(EXPR vandrel_png_width "0x${vandrel_png_width}")
math(EXPR vandrel_png_height "0x${vandrel_png_height}")
if(NOT vandrel_png_width EQUAL 480 OR NOT vandrel_png_height EQUAL 300)
  message(FATAL_ERROR "VANDREL_SPLASH_PNG: '${VANDREL_SPLASH_PNG}' is "
                      "${vandrel_png_width}x${vandrel_png_height} pixels; the splash window draws "
                      "its artwork unscaled at 480x300: scale or crop it to exactly 480x300.")
endif()

# The name goes into a C string, the window's title and the desktop entry.
if(VANDREL_DISPLAY_NAME STREQUAL "" OR VANDREL_DISPLAY_NAME MATCHES "[\"\\\\\n\r\t;]"
   OR VANDREL_DISPLAY_NAME MATCHES "^ " OR VANDREL_DISPLAY_NAME MATCHES " $")
  message(FATAL_ERROR "VANDREL_DISPLAY_NAME: '${VANDREL_DISPLAY_NAME}' is not a usable name; "
                      "give a name on one line without quotes, backslashes, tabs or semicolons "
                      "and without leading or trailing spaces.")
endif()
# Debian's rules for a package name and a version (without an epoch, which
# would not fit the package's file name).
if(NOT VANDREL_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9+.-]+$")
  message(FATAL_ERROR "VANDREL_PACKAGE_NAME: '${VANDREL_PACKAGE_NAME}' is not a Debian package "
                      "name; use lower-case letters, digits and + - . (two characters or more, "
                      "starting with a letter or digit), e.g. ferrow-launcher.")
endif()
if(NOT VANDREL_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?$")
  message(FATAL_ERROR "VANDREL_PACKAGE_VERSION: '${VANDREL_PACKAGE_VERSION}' is not a Debian "
                      "version; start with a digit and use letters, digits and . + ~ (one - "
                      "before a Debian revision), e.g. ${PROJECT_VERSION}+ferrow1.")
endif()
if(NOT VANDREL_PACKAGE_MAINTAINER MATCHES "^[^<>\n]*[^ <>\n] <[^<>@ \n]+@[^<>@ \n]+\\.[^<>@ \n]+>$")
  message(FATAL_ERROR "VANDREL_PACKAGE_MAINTAINER: '${VANDREL_PACKAGE_MAINTAINER}' is not "
                      "'NAME <ADDRESS>' with a mail address at a real domain, e.g. "
                      "\"Ferrow Games <packages@ferrow.example>\".")
endif()
if(NOT EXISTS "${VANDREL_PACKAGE_COPYRIGHT}")
  message(FATAL_ERROR "VANDREL_PACKAGE_COPYRIGHT: '${VANDREL_PACKAGE_COPYRIGHT}' does not exist; "
                      "name a copyright file in Debian's machine-readable format.")
endif()
