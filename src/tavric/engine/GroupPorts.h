#pragma once

#include <string>

#include "configuration/group/Group.h"

// The first port of a group's document that does not fit 16 bits, as its key and value ("" when
// every port fits), so that the group is refused rather than bound or connected to the port a
// cast would make of it. A group's own addresses take 0 to 65535; a relay entry may leave its
// port at 0 or below, which names its protocol's default.
std::string groupPortThatDoesNotFit(const ConfigurationObjects::Group& group);
