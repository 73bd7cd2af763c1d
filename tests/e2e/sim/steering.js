'use strict';
// The sim_* JSON-RPC methods that let another process steer a simulated chain (see cli.js).
// Every chain offers setHead, advance, addDeposit and a totalLocked field.
function steeringHandlers(chain) {
  return {
    sim_setHead: (params) => {
      chain.setHead(params[0]);
      return chain.head;
    },
    sim_advance: (params) => {
      chain.advance(params?.[0] ?? 1);
      return chain.head;
    },
    sim_addDeposit: (params) => chain.addDeposit(params[0]),
    sim_setTotalLocked: (params) => {
      chain.totalLocked = BigInt(params[0]);
      return chain.totalLocked.toString();
    },
  };
}

module.exports = { steeringHandlers };
