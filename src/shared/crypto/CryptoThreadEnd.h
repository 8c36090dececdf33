#pragma once

// Frees the calling thread's OpenSSL state, its error queue among it, when the object goes at the
// end of the thread's body. OpenSSL frees it from a thread-specific destructor too, but the C
// library empties each key's slot just before it calls that key's destructor, in key order: when
// the error queue's key has the lower number (a key below OpenSSL's own was deleted before the
// process first used the queue), the destructor finds the queue's slot already empty, and every
// thread that used the queue leaked it.
class CryptoThreadEnd
{
public:
    CryptoThreadEnd() = default;
    ~CryptoThreadEnd();
    CryptoThreadEnd(const CryptoThreadEnd&) = delete;
    CryptoThreadEnd& operator=(const CryptoThreadEnd&) = delete;
};
