// Compiled with Qt and the public include folders only: the control's public header needs nothing internal.
#include <varnok/idec_driver.h>

static_assert(varnok::Idec_driver::kWidthTwips == 1695);
