#include "ovvirtualcameraresource.h"

OvVirtualCameraResource::OvVirtualCameraResource() = default;
OvVirtualCameraResource::~OvVirtualCameraResource() = default;
