#include "udev_model.h"
#include <gtest/gtest.h>
TEST(UdevModel, Placeholder) {}
