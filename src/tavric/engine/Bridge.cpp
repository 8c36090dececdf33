/*
 * Keeps one bridge's configuration and works out how a set of bridges joins groups. The wiring
 * functions keep no state between calls: each receives the bridges, builds a graph of group ids
 * and throws it away. The loop test numbers the groups, adds each bridge as a star and searches
 * depth first for a cycle. The reach computation first collects direct partners and then widens
 * each group's set breadth first. The loop test ignores ASCII case, while the reach computation
 * compares ids exactly.
 */
#include "tavric/engine/Bridge.h"

#include <strings.h>

#include <algorithm>
#include <deque>

// Takes a copy, so later changes to the caller's record do not reach the bridge. Nothing is
// checked here: status becomes csUndefined and the answer is true for whatever was passed, and
// both pointers must be valid.
bool Bridge::configure(const ConfigurationObjects::Bridge* configuration,
                       ConfigurationObjects::BridgeCreationDetail::CreationStatus_t* status)
{
    _configuration = *configuration;
    *status = ConfigurationObjects::BridgeCreationDetail::csUndefined;
    return true;
}

bool Bridge::needsGroup(const char* groupId) const
{
    return std::any_of(_configuration.groups.begin(), _configuration.groups.end(),
                       [groupId](const std::string& id) { return strcasecmp(id.c_str(), groupId) == 0; });
}

UndirectedGraph::UndirectedGraph(int vertexCount)
    : _vertexCount(vertexCount), _neighbours(static_cast<size_t>(std::max(vertexCount, 0)))
{}

// Stored in both directions. A pair joined twice appears twice in each list, which the cycle
// search relies on. Both numbers must lie in 0 to vertexCount - 1, as nothing checks them.
void UndirectedGraph::addEdge(int v, int w)
{
    _neighbours[static_cast<size_t>(v)].push_back(w);
    _neighbours[static_cast<size_t>(w)].push_back(v);
}

// Meeting a visited vertex other than the one we came from closes a cycle. An edge given twice is
// caught too: with 0-1 added twice, the search goes 0 to 1, returns, then finds 1 visited in the
// second entry of 0. Recursion can go as deep as the longest chain of groups.
bool UndirectedGraph::isCyclicUtil(int v, std::vector<bool>& visited, int parent) const
{
    visited[static_cast<size_t>(v)] = true;
    for (int neighbour : _neighbours[static_cast<size_t>(v)])
    {
        if (!visited[static_cast<size_t>(neighbour)])
        {
            if (isCyclicUtil(neighbour, visited, v))
                return true;
        }
        else if (neighbour != parent)
        {
            return true;
        }
    }
    return false;
}

bool UndirectedGraph::isCyclic() const
{
    std::vector<bool> visited(static_cast<size_t>(_vertexCount), false);
    // Groups not joined to each other form separate parts, so the search restarts at each vertex
    // not yet visited; -1 matches no vertex and so stands for no parent.
    for (int v = 0; v < _vertexCount; ++v)
    {
        if (!visited[static_cast<size_t>(v)] && isCyclicUtil(v, visited, -1))
            return true;
    }
    return false;
}

namespace
{
    std::string upperAscii(std::string text)
    {
        for (char& c : text)
        {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }
}

bool BridgeWiring::wouldLoop(const std::vector<const ConfigurationObjects::Bridge*>& table,
                             const ConfigurationObjects::Bridge& added)
{
    std::vector<const ConfigurationObjects::Bridge*> all = table;
    all.push_back(&added);
    std::map<std::string, int> vertexOf;
    for (const ConfigurationObjects::Bridge* bridge : all)
    {
        // The size is read before the insertion and a known id keeps its number, so vertices run
        // from 0 without gaps and "a" and "A" share one.
        for (const std::string& id : bridge->groups)
            vertexOf.emplace(upperAscii(id), static_cast<int>(vertexOf.size()));
    }
    UndirectedGraph graph(static_cast<int>(vertexOf.size()));
    for (const ConfigurationObjects::Bridge* bridge : all)
    {
        if (bridge->groups.empty())
            continue;
        // A star of n groups has n - 1 edges, so a bridge of three distinct groups is no cycle by
        // itself, where linking every pair would be. With {A,B} and {B,C} in the table, adding
        // {c,a} gives edges 0-1, 1-2 and 2-0, and the answer is true.
        const int root = vertexOf[upperAscii(bridge->groups.front())];
        for (size_t i = 1; i < bridge->groups.size(); ++i)
            graph.addEdge(root, vertexOf[upperAscii(bridge->groups[i])]);
    }
    return graph.isCyclic();
}

std::map<std::string, std::set<std::string>> BridgeWiring::targets(
    const std::vector<const ConfigurationObjects::Bridge*>& bridges, const std::set<std::string>& groups)
{
    std::map<std::string, std::set<std::string>> partners;
    // Gives each group an entry even without a bridge. It also means the lookups below find
    // existing keys, so the map does not grow while it is being iterated.
    for (const std::string& id : groups)
        partners[id];
    for (const ConfigurationObjects::Bridge* bridge : bridges)
    {
        for (const std::string& a : bridge->groups)
        {
            if (groups.count(a) == 0)
                continue;
            for (const std::string& b : bridge->groups)
            {
                if (b != a && groups.count(b) != 0)
                    partners[a].insert(b);
            }
        }
    }
    // Everything a group reaches through the direct partners of the groups it reaches.
    std::map<std::string, std::set<std::string>> reached;
    for (const auto& [id, direct] : partners)
    {
        std::set<std::string>& found = reached[id];
        std::deque<std::string> frontier(direct.begin(), direct.end());
        found.insert(direct.begin(), direct.end());
        while (!frontier.empty())
        {
            const std::string next = std::move(frontier.front());
            frontier.pop_front();
            for (const std::string& further : partners[next])
            {
                // Leaving out id keeps a group from being its own target, and queueing only new
                // finds ends the walk even on a loop. With {A,B} and {B,C}, A starts with B and
                // then gains C.
                if (further != id && found.insert(further).second)
                    frontier.push_back(further);
            }
        }
    }
    return reached;
}
