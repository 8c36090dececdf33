#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "configuration/records/EventDetails.h"
#include "shared/base/ReferenceCountedObject.h"

// One bridge of the engine: the groups whose traffic it passes between each other. "enabled" and
// "active" are kept with it and not consulted: every bridge in the engine's table is wired.
class Bridge : public ReferenceCountedObject
{
public:
    bool configure(const ConfigurationObjects::Bridge* configuration,
                   ConfigurationObjects::BridgeCreationDetail::CreationStatus_t* status);
    // Whether "groups" names the group, ignoring ASCII case.
    bool needsGroup(const char* groupId) const;
    const ConfigurationObjects::Bridge& configuration() const { return _configuration; }

private:
    ConfigurationObjects::Bridge _configuration;
};

// The graph of one loop test: vertices are groups, each bridge a star from its first group.
class UndirectedGraph
{
public:
    UndirectedGraph() = default;
    explicit UndirectedGraph(int vertexCount);
    virtual ~UndirectedGraph() = default;

    void addEdge(int v, int w);
    bool isCyclic() const;

private:
    bool isCyclicUtil(int v, std::vector<bool>& visited, int parent) const;

    int _vertexCount = 0;
    std::vector<std::vector<int>> _neighbours;
};

namespace BridgeWiring
{
    // Whether adding `added` to the bridges of `table` (in table order) closes a loop: two of its
    // groups, ignoring case, already joined through the table's bridges, or one pair joined twice.
    bool wouldLoop(const std::vector<const ConfigurationObjects::Bridge*>& table,
                   const ConfigurationObjects::Bridge& added);

    // For each group in `groups` (ids compared exactly), every other group of `groups` it reaches
    // through a chain of one or more bridges; a group in no bridge gets an empty set. Ids of the
    // bridges that name no group are skipped.
    std::map<std::string, std::set<std::string>> targets(
        const std::vector<const ConfigurationObjects::Bridge*>& bridges, const std::set<std::string>& groups);
}
