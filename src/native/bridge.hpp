// Everything a module file needs from the native layer.
#pragma once

#include "native/calls.hpp"
#include "native/classes.hpp"
#include "native/coroutine.hpp"
#include "native/function.hpp"
#include "native/logging.hpp"
#include "native/module.hpp"
#include "native/members.hpp"
#include "native/support.hpp"
