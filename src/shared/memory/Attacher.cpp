/*
 * Owns heap attachments through raw pointers, with a mutex around each change to the list.
 */
#include "shared/memory/Attacher.h"

#include <algorithm>

// Inside a destructor this call runs this class's version, not a derived override.
Attacher::~Attacher() { removeAllAttachments(); }

void Attacher::addAttachment(Attachment* attachment)
{
    std::lock_guard guard(_mutex);
    if (std::find(_attachments.begin(), _attachments.end(), attachment) == _attachments.end())
    {
        _attachments.push_back(attachment);
    }
}

void Attacher::removeAttachment(Attachment* attachment)
{
    std::lock_guard guard(_mutex);
    auto found = std::find(_attachments.begin(), _attachments.end(), attachment);
    if (found != _attachments.end())
    {
        // The attachment's destructor runs with the mutex held, so it must not add or remove
        // attachments here.
        delete *found;
        _attachments.erase(found);
    }
}

void Attacher::removeAllAttachments()
{
    std::lock_guard guard(_mutex);
    for (Attachment* attachment : _attachments)
    {
        delete attachment;
    }
    _attachments.clear();
}

std::vector<Attacher::Attachment*>& Attacher::getAttachments() { return _attachments; }
