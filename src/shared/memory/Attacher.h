#pragma once

#include <mutex>
#include <vector>

// Keeps a list of owned attachments; each is deleted when removed or with the attacher.
class Attacher
{
public:
    class Attachment
    {
    public:
        virtual ~Attachment() = default;
    };

    Attacher() = default;
    virtual ~Attacher();

    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;

    // Takes ownership; a pointer already in the list is not added twice.
    virtual void addAttachment(Attachment* attachment);
    // Deletes the attachment and drops its entry; nothing when absent.
    virtual void removeAttachment(Attachment* attachment);
    virtual void removeAllAttachments();
    // Unlocked: the caller keeps the list from changing while it reads.
    virtual std::vector<Attachment*>& getAttachments();

private:
    std::mutex _mutex;
    std::vector<Attachment*> _attachments;
};
