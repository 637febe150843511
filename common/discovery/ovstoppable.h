#pragma once

// The stop request of an object without a thread of its own.
class OvStoppable
{
public:
    virtual ~OvStoppable() = default;
    // Asks the object to end its activity; may be called more than once.
    virtual void pleaseStop() = 0;
};
