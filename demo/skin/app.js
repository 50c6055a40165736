// The demo launcher's page: starts the skin's workflow, shows its overall
// progress, the current step and the result, then the program's own line,
// and closes the window.
(function () {
  "use strict";

  var CLOSE_DELAY_MS = 3000;
  var text = {};
  var state = {
    workflow: "", runTask: "", wf: "", percent: -1, error: "", startDone: false,
    reader: "", lastRun: ""
  };

  function invoke(id, method, args) {
    var binding = args || {};
    binding.method = method;
    var reply = NativeInterop.invoke(id, JSON.stringify(binding));
    if (reply === null || reply === undefined)
      return null;
    try {
      var parsed = typeof reply === "string" ? JSON.parse(reply) : reply;
      return parsed.returnValue;
    } catch (e) {
      return null;
    }
  }

  function show(id, value) {
    document.getElementById(id).textContent = value;
  }

  function say(key) {
    return text[key] || key;
  }

  function loadStrings() {
    try {
      var x = new XMLHttpRequest();
      x.open("GET", "locale/en.json", false);
      x.send();
      if (x.status === 200)
        text = JSON.parse(x.responseText);
    } catch (e) {
      text = {};
    }
  }

  var center = "", win = "", app = "";
  // Observers by callback id.
  var handlers = {};
  var nextCallback = 1;

  function observe(type, notification, handler) {
    var id = nextCallback++;
    handlers[id] = handler;
    invoke(center, "addObserver", {type: type, notification: notification, callbackId: id});
  }

  window.DispatchInteropCallback = function (target, payload) {
    var message;
    try {
      message = typeof payload === "string" ? JSON.parse(payload) : payload;
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object")
      return;
    // The host may be waiting for this call to return: its calls back
    // into the host run after it.
    setTimeout(function () {
      var handler = handlers[message.callbackId];
      if (handler)
        handler(message.info || {}, message.sender || "");
      if (message.sender)
        invoke(center, "releaseInteropReference", {instanceId: message.sender});
    }, 0);
  };

  function firstError(info) {
    var errors = info && info.errors;
    if (!errors || !errors.length)
      return "";
    var e = errors[0];
    if (typeof e === "string")
      return e;
    return e.id || e.error || e.errorId || JSON.stringify(e);
  }

  function setProgress(value) {
    var percent = Math.floor(Math.max(0, Math.min(1, value)) * 100);
    if (percent <= state.percent)
      return;  // never back
    state.percent = percent;
    document.getElementById("fill").style.width = percent + "%";
    show("percent", percent + "%");
    invoke(win, "setTitle", {title: say("Title") + " \u2013 " + percent + "%"});
  }

  function currentStep(bounds) {
    var names = [];
    for (var key in bounds) {
      var b = bounds[key];
      if (b && (typeof b.percent !== "number" || b.percent < 1))
        names.push(b.progressTaskName || "");
    }
    return names.length ? names[0] : "";
  }

  function fail(id) {
    if (state.error)
      return;
    state.error = id;
    var result = document.getElementById("result");
    result.className = "failed";
    result.textContent = say("Failed") + ": " + id;
    invoke(app, "setExitCode", {exitCode: 1});
  }

  // The window closes only once the page has given back every native
  // object it holds (the window's own last).
  function closeWindow() {
    invoke(win, "setCanClose", {canClose: true});
    var held = [state.reader, state.wf, app, center];
    for (var i = 0; i < held.length; i++)
      if (held[i])
        NativeInterop.releaseInstance(held[i]);
    invoke(win, "close");
    NativeInterop.releaseInstance(win);
  }

  function closeSoon() {
    setTimeout(closeWindow, CLOSE_DELAY_MS);
  }

  function readLastRun() {
    state.reader = NativeInterop.createInstance("ORB.TextFileReader");
    var path = invoke(state.wf, "expandString", {expand: "{LocalStorage}DemoApp/bin/last-run.txt"});
    if (!state.reader || !path || !invoke(state.reader, "setFileName", {fileName: path}) ||
        !invoke(state.reader, "start")) {
      fail("LastRun_Error_Read");
      closeSoon();
    }
  }

  function onRun(info) {
    if (state.workflow)
      return;
    state.workflow = info.workflow || "";
    state.runTask = info.task || "";
    state.wf = NativeInterop.createInstance("ORB.Workflow", state.workflow);
  }

  function onEventComplete(info) {
    if (!state.workflow || info.workflow !== state.workflow)
      return;
    if (info.name === "load") {
      invoke(state.wf, "queueTask", {name: "start"});
    } else if (info.name === "start") {
      state.startDone = true;
      var error = firstError(info);
      if (error || info.successful === false)
        fail(error || "Workflow_Error_Start");
      else {
        setProgress(1);
        show("step", "");
        show("result", say("Installed"));
      }
      invoke(state.wf, "queueTask", {name: "unload"});
    } else if (info.name === "unload") {
      readLastRun();
    }
  }

  function onStatus(info) {
    if (typeof info.overallProgress !== "number")
      return;
    setProgress(info.overallProgress);
    var step = currentStep(info.progressBounds || {});
    if (step)
      show("step", say("Step" + step));
  }

  function onTaskComplete(info, sender) {
    var error = firstError(info);
    if (error && !state.startDone)
      fail(error);
    if (sender === state.runTask && info.successful === false && !state.error)
      fail(error || "WorkflowRun_Error_Failed");
  }

  function onRead(info, sender) {
    if (sender === state.reader && typeof info.text === "string")
      state.lastRun += info.text;
  }

  function onReadComplete(info, sender) {
    if (sender !== state.reader)
      return;
    var line = state.lastRun.split("\n")[0];
    if (info.successful === false || !line)
      fail("LastRun_Error_Read");
    else
      show("lastrun", say("LastRun") + " " + line);
    closeSoon();
  }

  function start() {
    loadStrings();
    show("heading", say("Heading"));
    show("step", say("Waiting"));
    center = NativeInterop.createInstance("ORB.NotificationCenter");
    win = NativeInterop.createInstance("ORB.SkinWindow");
    app = NativeInterop.createInstance("ORB.App");
    invoke(win, "setTitle", {title: say("Title")});
    invoke(win, "center");
    invoke(win, "show");
    observe("WorkflowRun", "Run", onRun);
    observe("WorkflowEvent", "Complete", onEventComplete);
    observe("Task", "Status", onStatus);
    observe("Task", "Complete", onTaskComplete);
    observe("TextFileReader", "Read", onRead);
    observe("TextFileReader", "Complete", onReadComplete);
    invoke(center, "fire", {type: "WorkflowRun", notification: "Start", sender: "",
                            info: JSON.stringify({url: "{ContentUrl}workflow.json"})});
  }

  start();
})();
