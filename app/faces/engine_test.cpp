#include "faces/engine.h"

#include <gtest/gtest.h>

#include "faces/test_models.h"
