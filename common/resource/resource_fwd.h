/*
 * Names the resource classes with their pointer and list types, for headers that can do without
 * the full class definitions.
 */
#pragma once

#include "resource/ovsharedresourcepointer.h"

class OvResource;
class OvNetworkResource;
class OvResourceConsumer;
class OvResourcePool;
class OvResourceType;

typedef OvSharedResourcePointer<OvResource> OvResourcePtr;
typedef OvSharedResourcePointerList<OvResource> OvResourceList;
typedef OvSharedResourcePointer<OvNetworkResource> OvNetworkResourcePtr;
typedef OvSharedResourcePointerList<OvNetworkResource> OvNetworkResourceList;
