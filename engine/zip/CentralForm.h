// What a new central header may carry of a local extra block, for an entry
// whose own central header is gone: the block's central form, for each
// block whose central form the format defines (ZipLayout) and that parses.
// Padding that exists only for a local header's alignment (Android's
// 0xd935, 0xa220), the ZIP64 block (which the writer makes anew) and every
// block of no defined central form have none. The Unicode-path block is
// judged with its header's name (salvage/NameRules.h).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "zip/ExtraField.h"
#include "zip/ZipLayout.h"

namespace CentralForm {

namespace Detail {

inline void AppendBlock(std::vector<uint8_t>& Out, uint16_t Id, const uint8_t* Data,
                        uint16_t Length) {
    uint8_t Header[ZipLayout::ExtraBlockHeaderLen];
    ZipLayout::Put16(Header + ZipLayout::ExtraBlockIdOffset, Id);
    ZipLayout::Put16(Header + ZipLayout::ExtraBlockLengthOffset, Length);
    Out.insert(Out.end(), Header, Header + ZipLayout::ExtraBlockHeaderLen);
    Out.insert(Out.end(), Data, Data + Length);
}

// A flags byte, then no more 4-byte times than its bits 0 to 2 announce,
// the modification time first when bit 0 announces it.
inline bool TimestampParses(const TExtraBlock& Block) {
    using namespace ZipLayout;
    if (Block.Length < TimestampFlagsLen ||
        (Block.Length - TimestampFlagsLen) % TimestampTimeLen != 0) {
        return false;
    }
    const uint8_t Flags = Block.Data[0];
    const int Times = (Block.Length - TimestampFlagsLen) / TimestampTimeLen;
    const int Announced =
        std::popcount(static_cast<unsigned>(Flags & ((1 << TimestampTimeCount) - 1)));
    return Times <= Announced && ((Flags & TimestampModifiedFlag) == 0 || Times >= 1);
}

inline bool UnixOwnerParses(const TExtraBlock& Block) {
    using namespace ZipLayout;
    constexpr int MaxIdLen = 8;  // a 64-bit ID at most
    if (Block.Length < UnixOwnerMinLen || Block.Data[0] != UnixOwnerVersion) {
        return false;
    }
    const int UidLen = Block.Data[UnixOwnerUidLengthOffset];
    if (UidLen > MaxIdLen || Block.Length < UnixOwnerMinLen + UidLen) {
        return false;
    }
    const int GidLen = Block.Data[UnixOwnerUidOffset + UidLen];
    return GidLen <= MaxIdLen && Block.Length == UnixOwnerMinLen + UidLen + GidLen;
}

// The reserved bytes, then attributes that fill the block exactly, the
// times' attribute of its own length.
inline bool NtfsParses(const TExtraBlock& Block) {
    using namespace ZipLayout;
    if (Block.Length < NtfsReservedLen) {
        return false;
    }
    size_t Pos = NtfsReservedLen;
    while (Pos < Block.Length) {
        if (Block.Length - Pos < NtfsAttributeHeaderLen) {
            return false;
        }
        const uint16_t Tag = Get16(Block.Data + Pos);
        const uint16_t Size = Get16(Block.Data + Pos + NtfsAttributeSizeOffset);
        Pos += NtfsAttributeHeaderLen;
        if (Size > Block.Length - Pos || (Tag == NtfsTimesTag && Size != NtfsTimesLen)) {
            return false;
        }
        Pos += Size;
    }
    return true;
}

inline bool AesParses(const TExtraBlock& Block) {
    using namespace ZipLayout;
    if (Block.Length != AesExtraLen) {
        return false;
    }
    const uint16_t Version = Get16(Block.Data + AesVendorVersionOffset);
    const uint8_t Strength = Block.Data[AesStrengthOffset];
    return (Version == 1 || Version == 2) && Get16(Block.Data + AesVendorIdOffset) == AesVendorId &&
           Strength >= 1 && Strength <= 3;
}

}  // namespace Detail

// Appends Block's central form, header and data, to Out; returns whether it
// has one.
inline bool Append(const TExtraBlock& Block, std::vector<uint8_t>& Out) {
    using namespace ZipLayout;
    switch (Block.Id) {
        case TimestampExtraId: {
            if (!Detail::TimestampParses(Block)) {
                return false;
            }
            // The flags byte stays the local one's, as Info-ZIP writes it: it
            // tells which times the local block holds.
            const bool Modified = (Block.Data[0] & TimestampModifiedFlag) != 0;
            Detail::AppendBlock(
                Out, Block.Id, Block.Data,
                static_cast<uint16_t>(TimestampFlagsLen + (Modified ? TimestampTimeLen : 0)));
            return true;
        }
        case UnixOwnerExtraId:
        case NtfsExtraId:
        case JarMarkerExtraId:
        case AesExtraId: {
            const bool Parses = Block.Id == UnixOwnerExtraId ? Detail::UnixOwnerParses(Block)
                                : Block.Id == NtfsExtraId    ? Detail::NtfsParses(Block)
                                : Block.Id == AesExtraId     ? Detail::AesParses(Block)
                                                             : Block.Length == 0;
            if (Parses) {
                Detail::AppendBlock(Out, Block.Id, Block.Data, Block.Length);
            }
            return Parses;
        }
        default:
            return false;
    }
}

}  // namespace CentralForm
