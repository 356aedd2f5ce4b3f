// The launcher's splash artwork: a 480 by 300 PNG (VANDREL_SPLASH_PNG)
// compiled into the program. The bytes are read-only and live for the whole
// process; nothing frees them.
#ifndef VANDREL_RESOURCES_SPLASH_IMAGE_H
#define VANDREL_RESOURCES_SPLASH_IMAGE_H

// The PNG file's bytes and their number.
extern const unsigned char vandrel_splash_png[];
extern const int vandrel_splash_png_size;

#endif
