// SPDX-License-Identifier: UNLICENSED
pragma solidity ^0.8.20;

// Destination bridge for the end-to-end test. It checks each attestation the watcher relays
// exactly as a production bridge would (message layout, EIP-191 digest, attester address,
// replay refusal) and keeps what it accepted in public state for the test to read.
contract TestBridge {
    struct Mint {
        uint256 srcChainID;
        uint256 nonce;
        address recipient;
        uint256 amount;
    }

    address public immutable attester;

    Mint[] public mints;
    mapping(uint256 => mapping(uint256 => bool)) public minted;
    mapping(address => uint256) public balanceOf;

    mapping(uint256 => uint256) public backingTotal;
    mapping(uint256 => uint256) public backingTimestamp;
    uint256 public backingUpdates;

    event Minted(uint256 indexed srcChainID, uint256 indexed nonce, address recipient, uint256 amount);
    event BackingUpdated(uint256 indexed srcChainID, uint256 totalBacking, uint256 timestamp);

    constructor(address attester_) {
        attester = attester_;
    }

    function mintDeposit(
        uint256 srcChainID,
        uint256 nonce,
        address recipient,
        uint256 amount,
        bytes calldata sig
    ) external {
        require(!minted[srcChainID][nonce], "deposit already minted");
        bytes32 message = keccak256(abi.encode(bytes32("DEPOSIT"), srcChainID, nonce, recipient, amount));
        require(recoverSigner(message, sig) == attester, "deposit: bad attestation");
        minted[srcChainID][nonce] = true;
        mints.push(Mint(srcChainID, nonce, recipient, amount));
        balanceOf[recipient] += amount;
        emit Minted(srcChainID, nonce, recipient, amount);
    }

    function updateBacking(uint256 srcChainID, uint256 totalBacking, uint256 timestamp, bytes calldata sig)
        external
    {
        require(timestamp > backingTimestamp[srcChainID], "backing: stale timestamp");
        bytes32 message = keccak256(abi.encode(bytes32("BACKING"), srcChainID, totalBacking, timestamp));
        require(recoverSigner(message, sig) == attester, "backing: bad attestation");
        backingTotal[srcChainID] = totalBacking;
        backingTimestamp[srcChainID] = timestamp;
        backingUpdates += 1;
        emit BackingUpdated(srcChainID, totalBacking, timestamp);
    }

    function mintCount() external view returns (uint256) {
        return mints.length;
    }

    // The signer of the EIP-191 personal-message digest of a 32-byte message hash; sig is
    // r ‖ s ‖ v with v 27 or 28.
    function recoverSigner(bytes32 message, bytes calldata sig) internal pure returns (address) {
        require(sig.length == 65, "attestation: signature must be 65 bytes");
        bytes32 digest = keccak256(abi.encodePacked("\x19Ethereum Signed Message:\n32", message));
        bytes32 r = bytes32(sig[0:32]);
        bytes32 s = bytes32(sig[32:64]);
        uint8 v = uint8(sig[64]);
        require(v == 27 || v == 28, "attestation: v must be 27 or 28");
        address signer = ecrecover(digest, v, r, s);
        require(signer != address(0), "attestation: unrecoverable signature");
        return signer;
    }
}
