#pragma once

// The polymorphic base of the runtime's and the connector's interfaces: objects are deleted
// through it by whoever created them or by the wrapper that owns them.
class Object {
public:
    virtual ~Object() = default;
};
