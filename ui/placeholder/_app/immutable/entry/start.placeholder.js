// Placeholder entry script: shows that the packaged page and the command bridge are reachable.
const status = document.getElementById("status");
const ipc = window.__TAVLO_IPC__;
if (status && ipc) {
  ipc.invoke("get_garden_location", {}).then(
    (location) => { status.textContent = `Garden: ${JSON.stringify(location)}`; },
    (error) => { status.textContent = String(error); },
  );
}
