#pragma once

// The consensus package: the factory that builds an instance, and the
// interface through which the rest of the node uses it.

#include "domain/consensus/factory.h"
#include "domain/consensus/model/externalapi/consensus.h"
