#pragma once

// An engine header that reaches up into the programming interface: the layer check refuses it.

#include "tavric/Tavric.h"
#include "tavric/api/TavricInterface.h"
#include "tavric/group/Group.h"
