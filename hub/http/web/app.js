// The web remote: the hub's pages of units as tiles, commands over the JSON
// API, and every open copy of the page kept current from the event stream.
// Plain DOM code, loaded as a file of its own (the hub's Content-Security-
// Policy allows no inline script, no inline style and no eval).
'use strict';

(() => {
  const TOKEN_KEY = 'lampsrv-hub.token';
  // The hub writes a comment line every 15 s; a stream quiet for longer than
  // this is dead even when the network has not said so (a phone that moved
  // to another network, a hub that lost power).
  const QUIET_LIMIT_MS = 40000;
  const RETRY_FIRST_MS = 1000;
  const RETRY_MOST_MS = 15000;
  // Without an event stream (the hub has none to spare, or a proxy in front
  // does not pass it) the page reads the pages document this often instead.
  const REFRESH_MS = 10000;
  const HOUSE_STEPS_DEFAULT = 4;

  const el = {
    banner: document.getElementById('banner'),
    listingWarning: document.getElementById('listing-warning'),
    warning: document.getElementById('warning'),
    live: document.getElementById('live'),
    unheard: document.getElementById('unheard'),
    pages: document.getElementById('pages'),
    status: document.getElementById('status'),
    login: document.getElementById('login'),
    token: document.getElementById('token'),
    loginError: document.getElementById('login-error'),
  };

  const app = {
    token: readToken(),
    // The hub: connecting (not heard yet), up (event stream open), paused
    // (the API answers but there is no stream) or down (no answer at all).
    link: 'connecting',
    lampsrvUp: true,
    transmitter: null,   // lampsrv's line when its serial port does not open
    saving: null,        // the hub's line when it cannot save the state
    listing: null,       // why lampsrv's last listing gave no units
    unheard: null,       // the hub's line when commands go unheard on the air
    dimSteps: 32,
    layout: null,        // what the tiles were built from
    units: new Map(),    // code -> {unit, views: [tile view]}
    controls: [],        // every command control, to enable or disable
    stream: null,        // {controller, quietTimer}
    retryMs: RETRY_FIRST_MS,
    retryTimer: null,
    refreshTimer: null,
    waiting: [],         // commands answered 202: {codes: Set, who, what}
  };

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  function readToken() {
    try {
      return localStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  function keepToken(token) {
    app.token = token;
    try {
      if (token) {
        localStorage.setItem(TOKEN_KEY, token);
      } else {
        localStorage.removeItem(TOKEN_KEY);
      }
    } catch (e) {
      // Private browsing: the token lasts as long as the page.
    }
  }

  function headers(extra) {
    const all = Object.assign({}, extra);
    if (app.token) all.Authorization = 'Bearer ' + app.token;
    return all;
  }

  // Whether an error means the hub itself did not answer: no reply at all,
  // or a proxy in front of it saying so.
  function unanswered(error) {
    return error.status === 0 || error.status === 502 || error.status === 504;
  }

  // One API call, to a path relative to the page (the remote may be served
  // under a prefix): {status, data} with the decoded JSON reply, or an
  // ApiError (status 0 when nothing answered at all).
  async function api(method, path, body) {
    const init = {method, cache: 'no-store', headers: headers()};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (e) {
      throw new ApiError(0, 'the hub did not answer');
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (response.status === 401) {
      askForToken();
      throw new ApiError(401, 'the hub wants its access token');
    }
    if (!response.ok) {
      const message = data && typeof data.error === 'string' ?
          data.error :
          'the hub answered ' + response.status;
      throw new ApiError(response.status, message);
    }
    return {status: response.status, data};
  }

  // ---- Access token ----

  function askForToken() {
    if (app.token) {
      keepToken('');
      el.loginError.hidden = false;
    }
    if (el.login.hidden) {
      el.login.hidden = false;
      el.token.value = '';
      el.token.focus();
    }
    stopStream();
    stopRefreshing();
    setLink('connecting');
  }

  el.login.addEventListener('submit', (event) => {
    event.preventDefault();
    const token = el.token.value.trim();
    if (!token) return;
    keepToken(token);
    el.login.hidden = true;
    el.loginError.hidden = true;
    connect();
  });

  // ---- Banners and enabled state ----

  function setLink(link) {
    app.link = link;
    refreshAvailability();
  }

  // lampsrv's state from the pages document or a `lampsrv` event.
  function setLampsrv(value) {
    app.lampsrvUp = value.lampsrv !== 'down';
    if ('transmitter' in value) app.transmitter = textOrNull(value.transmitter);
    if ('saving' in value) app.saving = textOrNull(value.saving);
    if ('listing' in value) app.listing = textOrNull(value.listing);
    if ('unheard' in value) app.unheard = textOrNull(value.unheard);
    refreshAvailability();
  }

  function textOrNull(value) {
    return typeof value === 'string' && value ? value : null;
  }

  // Commands go out while the hub answers and lampsrv is there. With a
  // failing transmitter the buttons stay: lampsrv tries its port again for
  // each command, and the hub says why one was refused.
  function canSend() {
    return (app.link === 'up' || app.link === 'paused') && app.lampsrvUp;
  }

  function refreshAvailability() {
    let text = '';
    if (app.link === 'down') {
      text = 'The hub cannot be reached. Commands are off until it answers again.';
    } else if (app.link !== 'connecting' && !app.lampsrvUp) {
      text = 'The hub cannot reach lampsrv. Commands are off until it is back.';
    } else if (app.link !== 'connecting' && app.transmitter) {
      text = 'The transmitter does not work: ' + app.transmitter +
          '. Commands are refused until it does.';
    }
    el.banner.textContent = text;
    el.banner.hidden = !text;
    document.body.classList.toggle('offline', app.link === 'down' ||
        (app.link !== 'connecting' && !app.lampsrvUp));
    const warning = app.link !== 'down' && app.saving ?
        'The hub cannot save the lamps\' states (' + app.saving +
            '): after a restart it will not know them.' :
        '';
    el.warning.textContent = warning;
    el.warning.hidden = !warning;
    // An empty or spoiled listing removes no unit: the tiles are the last
    // units lampsrv listed, and they still work.
    let listing = '';
    if (app.link !== 'down' && app.link !== 'connecting' && app.lampsrvUp &&
        app.listing) {
      listing = app.listing + (app.units.size ?
          '. The units shown are the ones it listed last.' : '.');
    }
    el.listingWarning.textContent = listing;
    el.listingWarning.hidden = !listing;
    el.live.hidden = app.link !== 'paused';
    // Commands still work when the receiver hears none of them: a quiet
    // line, not a banner.
    const unheard = app.link !== 'down' && app.unheard ?
        app.unheard.charAt(0).toUpperCase() + app.unheard.slice(1) : '';
    el.unheard.textContent = unheard;
    el.unheard.hidden = !unheard;
    const disabled = !canSend();
    for (const control of app.controls) control.disabled = disabled;
  }

  function announce(text) {
    el.status.textContent = text;
  }

  // ---- Pages and tiles ----

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function commandButton(text, className) {
    const button = make('button', className, text);
    button.type = 'button';
    app.controls.push(button);
    return button;
  }

  function isLight(unit) {
    return unit.kind !== 'switch';
  }

  function stateText(unit) {
    if (unit.pending) return 'waiting for lampsrv';
    if (unit.note) return unit.note;
    if (unit.on === true) {
      if (isLight(unit) && typeof unit.level === 'number') {
        // Counted from a remote's dim steps heard on the air.
        if (unit.estimated) return 'On, level about ' + unit.level;
        return 'sent On, level ' + unit.level;
      }
      return 'sent On';
    }
    if (unit.on === false) return 'sent Off';
    return 'not sent yet';
  }

  function buildTile(unit) {
    const tile = make('article', 'tile');
    tile.dataset.code = unit.code;
    const head = make('div', 'tile-head');
    const label = make('h3', 'label', unit.label || unit.code);
    label.id = 'label-' + unit.code + '-' + app.controls.length;
    head.append(label);
    const stateLine = make('p', 'state');
    const state = make('span', 'state-text');
    // A command the receiver did not hear on the air: a quiet mark.
    const heard = make('span', 'heard-mark', 'not heard');
    heard.hidden = true;
    stateLine.append(make('span', 'code', unit.code), state, heard);
    const buttons = make('div', 'buttons');
    const on = commandButton('On', 'on-button');
    const off = commandButton('Off', 'off-button');
    on.setAttribute('aria-describedby', label.id);
    off.setAttribute('aria-describedby', label.id);
    buttons.append(on, off);
    tile.append(head, stateLine, buttons);
    const view = {tile, state, heard, on, off, level: null, levelText: null,
                  dragging: false};

    on.addEventListener('click', () => sendUnit(unit.code, {on: true}, on, 'On'));
    off.addEventListener('click', () => sendUnit(unit.code, {on: false}, off, 'Off'));

    if (isLight(unit)) {
      const row = make('div', 'level');
      const level = make('input', 'level-input');
      level.type = 'range';
      level.min = '0';
      level.max = String(app.dimSteps);
      level.step = '1';
      level.setAttribute('aria-label', (unit.label || unit.code) + ' level');
      const levelText = make('output', 'level-text');
      row.append(level, levelText);
      tile.append(row);
      app.controls.push(level);
      view.level = level;
      view.levelText = levelText;
      level.addEventListener('input', () => {
        view.dragging = true;
        levelText.textContent = level.value;
      });
      level.addEventListener('change', () => {
        view.dragging = false;
        const value = Number(level.value);
        sendUnit(unit.code, {level: value}, level, 'level ' + value);
      });
    }
    return view;
  }

  function showUnit(entry) {
    const unit = entry.unit;
    for (const view of entry.views) {
      view.tile.classList.toggle('is-on', unit.on === true);
      view.tile.classList.toggle('is-unknown', unit.on !== true && unit.on !== false);
      view.tile.classList.toggle('is-pending', Boolean(unit.pending));
      view.tile.classList.toggle('has-note', Boolean(unit.note) && !unit.pending);
      view.state.textContent = stateText(unit);
      view.heard.hidden = unit.heard !== false || Boolean(unit.pending);
      view.on.setAttribute('aria-pressed', String(unit.on === true));
      view.off.setAttribute('aria-pressed', String(unit.on === false));
      // While lampsrv has the command, the slider stays where it was put.
      if (view.level && !view.dragging && !(unit.pending && view.shown)) {
        const known = typeof unit.level === 'number';
        view.level.value = String(known ? unit.level : 0);
        view.levelText.textContent = known ? String(unit.level) : '–';
      }
      view.shown = true;
    }
  }

  // The choices of the Steps menu: the powers of two up to the hub's dim
  // steps, and the dim steps themselves (a dim from full to off).
  function houseSteps(dimSteps) {
    const steps = [];
    for (let n = 1; n < dimSteps; n *= 2) steps.push(n);
    steps.push(dimSteps);
    return steps;
  }

  function houseOf(code) {
    return code.charAt(0).toUpperCase();
  }

  function buildHouse(letter) {
    const tile = make('article', 'tile house');
    const head = make('div', 'tile-head');
    const title = make('h3', 'label', 'House ' + letter);
    head.append(title);
    const stepsLabel = make('label', 'steps');
    stepsLabel.append('Steps ');
    const steps = make('select');
    const choices = houseSteps(app.dimSteps);
    const chosen = choices.filter((n) => n <= HOUSE_STEPS_DEFAULT).pop();
    for (const n of choices) {
      const option = make('option', '', String(n));
      option.value = String(n);
      option.selected = n === chosen;
      steps.append(option);
    }
    stepsLabel.append(steps);
    head.append(stepsLabel);
    const dimming = make('div', 'buttons');
    const dim = commandButton('Dim', 'dim-button');
    const bright = commandButton('Bright', 'bright-button');
    dimming.append(dim, bright);
    const all = make('div', 'buttons');
    const lightsOn = commandButton('Lights on', 'all-lights-on-button');
    const unitsOff = commandButton('All off', 'all-units-off-button');
    all.append(lightsOn, unitsOff);
    tile.append(head, dimming, all);
    tile.dataset.house = letter;

    const stepped = (command, button, name) => () => {
      const n = Number(steps.value);
      sendHouse(letter, {command, steps: n}, button,
                name + ' ' + n + (n === 1 ? ' step' : ' steps'));
    };
    dim.addEventListener('click', stepped('dim', dim, 'Dim'));
    bright.addEventListener('click', stepped('bright', bright, 'Bright'));
    lightsOn.addEventListener('click', () =>
      sendHouse(letter, {command: 'all_lights_on'}, lightsOn, 'All lights on'));
    unitsOff.addEventListener('click', () =>
      sendHouse(letter, {command: 'all_units_off'}, unitsOff, 'All off'));
    return tile;
  }

  function layoutOf(pages) {
    // An empty listing reads differently while lampsrv is down.
    const empty = pages.length ? '' : app.lampsrvUp;
    return JSON.stringify([app.dimSteps, empty, pages.map((page) => [
      page.title, page.units.map((u) => [u.code, u.label, u.kind])])]);
  }

  function showPages(pages) {
    const layout = layoutOf(pages);
    if (layout !== app.layout) {
      app.layout = layout;
      buildPages(pages);
    }
    for (const page of pages) {
      for (const unit of page.units) applyUnit(unit);
    }
  }

  function buildPages(pages) {
    app.units = new Map();
    app.controls = [];
    const sections = [];
    const houses = [];
    for (const page of pages) {
      const section = make('section', 'page');
      section.append(make('h2', '', page.title));
      const tiles = make('div', 'tiles');
      for (const unit of page.units) {
        let entry = app.units.get(unit.code);
        if (!entry) {
          entry = {unit: Object.assign({}, unit), views: []};
          app.units.set(unit.code, entry);
        }
        const view = buildTile(unit);
        entry.views.push(view);
        tiles.append(view.tile);
        const house = houseOf(unit.code);
        if (!houses.includes(house)) houses.push(house);
      }
      section.append(tiles);
      sections.push(section);
    }
    if (houses.length) {
      const section = make('section', 'page houses');
      section.append(make('h2', '', houses.length === 1 ? 'House' : 'Houses'));
      const tiles = make('div', 'tiles');
      for (const letter of houses) tiles.append(buildHouse(letter));
      section.append(tiles);
      sections.push(section);
    }
    if (!sections.length) {
      const empty = make('div', 'note empty');
      empty.append(make('h2', '', 'No pages'), make('p', '', app.lampsrvUp ?
          'lampsrv lists no units (NOFILE): give it a house file, ' +
              'lampsrv.xml, and restart it.' :
          'lampsrv has not given its pages yet.'));
      sections.push(empty);
    }
    el.pages.replaceChildren(...sections);
    refreshAvailability();
  }

  // A unit's state from the listing, a command's reply or an event; fields
  // it does not carry are kept.
  function applyUnit(update) {
    if (!update || typeof update.code !== 'string') return;
    const entry = app.units.get(update.code.toUpperCase());
    if (!entry) return;
    if ('on' in update) entry.unit.on = update.on;
    if ('level' in update) entry.unit.level = update.level;
    if ('pending' in update) entry.unit.pending = update.pending === true;
    if ('note' in update) entry.unit.note = textOrNull(update.note);
    if ('heard' in update) entry.unit.heard = update.heard;
    if ('estimated' in update) entry.unit.estimated = update.estimated === true;
    showUnit(entry);
    if (!entry.unit.pending) settled(entry.unit);
  }

  function labelOf(code) {
    const entry = app.units.get(code);
    return entry ? entry.unit.label || code : code;
  }

  // The pages document, from GET /api/pages or a `pages` event.
  function applyPages(data) {
    if (!data || !Array.isArray(data.pages)) return;
    if (Number.isInteger(data.dim_steps) && data.dim_steps > 0) {
      app.dimSteps = data.dim_steps;
    }
    app.lampsrvUp = data.lampsrv !== 'down';
    showPages(data.pages);
    setLampsrv(data);
  }

  async function loadPages() {
    applyPages((await api('GET', 'api/pages')).data);
  }

  // Asks for the pages document to learn whether the hub answers: the page
  // is then usable without its event stream (paused), or the hub is away.
  function lookAtHub() {
    const streaming = () => app.stream !== null && app.link === 'up';
    loadPages().then(() => {
      if (!streaming()) setLink('paused');
    }, (error) => {
      if (streaming() || error.status === 401) return;
      setLink(unanswered(error) ? 'down' : 'paused');
    });
  }

  function startRefreshing() {
    if (app.refreshTimer === null) {
      app.refreshTimer = setInterval(lookAtHub, REFRESH_MS);
    }
  }

  function stopRefreshing() {
    clearInterval(app.refreshTimer);
    app.refreshTimer = null;
  }

  // ---- Commands ----
  // A command is sent once: the page never repeats one by itself, since a
  // repeated Dim or Bright would step the lamps further than asked.

  function setBusy(control, busy) {
    control.busyCount = (control.busyCount || 0) + (busy ? 1 : -1);
    control.setAttribute('aria-busy', String(control.busyCount > 0));
  }

  // `codes`: the units the command is about, shown again as the hub assumes
  // them when it fails (a slider moved for nothing goes back).
  async function send(path, body, control, who, what, codes, done) {
    if (!canSend()) return;
    if (control.tagName === 'BUTTON' && control.busyCount > 0) return;
    setBusy(control, true);
    announce(who + ': sending ' + what + '…');
    try {
      const reply = await api('POST', path, body);
      if (done) done(reply.data);
      if (reply.status === 202) {
        // lampsrv is busy with another client: the outcome comes later as
        // `unit` events.
        const waiting = {codes: new Set(codes), who, what};
        app.waiting.push(waiting);
        announce(who + ': ' + what + ' waiting for lampsrv…');
        for (const code of codes) {
          const entry = app.units.get(code);
          if (entry && !entry.unit.pending) settled(entry.unit);
        }
      } else {
        announce(who + ': sent ' + what);
      }
    } catch (error) {
      announce(who + ': ' + what + ' not sent: ' + error.message);
      for (const code of codes) {
        const entry = app.units.get(code);
        if (entry) showUnit(entry);
      }
      if (unanswered(error) || error.status === 503) {
        // Learn whether it was the hub or lampsrv (a look, not a retry).
        lookAtHub();
      }
    } finally {
      setBusy(control, false);
    }
  }

  // A unit no longer pending: the command that waited for it has its
  // outcome once every unit it addressed has one.
  function settled(unit) {
    for (const waiting of app.waiting) {
      if (!waiting.codes.delete(unit.code)) continue;
      if (unit.note) waiting.unknown = unit.note;
      if (waiting.codes.size) continue;
      announce(waiting.who + ': ' + (waiting.unknown ?
          waiting.what + ': ' + waiting.unknown :
          'sent ' + waiting.what));
    }
    app.waiting = app.waiting.filter((waiting) => waiting.codes.size);
  }

  function sendUnit(code, body, control, what) {
    send('api/units/' + encodeURIComponent(code), body, control,
         labelOf(code), what, [code], (data) => {
           if (data && typeof data === 'object') {
             applyUnit(Object.assign({code}, data));
           }
         });
  }

  function sendHouse(letter, body, control, what) {
    const codes = [...app.units.keys()].filter((c) => houseOf(c) === letter);
    send('api/houses/' + encodeURIComponent(letter), body, control,
         'House ' + letter, what, codes, (data) => {
           if (data && Array.isArray(data.units)) data.units.forEach(applyUnit);
         });
  }

  // ---- Event stream ----
  // Read with fetch rather than EventSource, which cannot send the
  // Authorization header.

  function onEvent(name, data) {
    let value;
    try {
      value = JSON.parse(data);
    } catch (e) {
      value = data;
    }
    if (name === 'unit') {
      applyUnit(value);
    } else if (name === 'lampsrv') {
      // {"lampsrv":"up"|"down","transmitter":...,"saving":...}
      if (value && typeof value === 'object') setLampsrv(value);
    } else if (name === 'pages') {
      applyPages(value);
    }
  }

  function stopStream() {
    if (!app.stream) return;
    clearTimeout(app.stream.quietTimer);
    app.stream.controller.abort();
    app.stream = null;
  }

  function heard(stream) {
    clearTimeout(stream.quietTimer);
    stream.quietTimer = setTimeout(() => stream.controller.abort(),
                                   QUIET_LIMIT_MS);
  }

  // The stream ended or was refused: the page carries on from the API
  // alone (refreshed every REFRESH_MS) while it tries for a stream again.
  function lost(stream) {
    if (app.stream !== stream) return;  // replaced or stopped on purpose
    stopStream();
    lookAtHub();
    startRefreshing();
    clearTimeout(app.retryTimer);
    app.retryTimer = setTimeout(connect, app.retryMs);
    app.retryMs = Math.min(app.retryMs * 2, RETRY_MOST_MS);
  }

  async function connect() {
    clearTimeout(app.retryTimer);
    stopStream();
    const stream = {controller: new AbortController(), quietTimer: null};
    app.stream = stream;
    heard(stream);
    let response;
    try {
      response = await fetch('api/events', {
        cache: 'no-store',
        headers: headers({Accept: 'text/event-stream'}),
        signal: stream.controller.signal,
      });
    } catch (e) {
      lost(stream);
      return;
    }
    if (response.status === 401) {
      askForToken();
      return;
    }
    if (!response.ok || !response.body) {
      // The hub answered, but gave no stream (too many open, or a proxy
      // that does not pass one): the page works on without it.
      await response.body?.cancel().catch(() => {});
      lost(stream);
      return;
    }
    app.retryMs = RETRY_FIRST_MS;
    stopRefreshing();
    setLink('up');
    // The stream opens with the pages document: whatever changed while it
    // was down.
    await read(stream, response.body.getReader());
    lost(stream);
  }

  async function read(stream, reader) {
    const decoder = new TextDecoder();
    let buffer = '';
    let name = '';
    let data = [];
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        heard(stream);
        buffer += decoder.decode(value, {stream: true});
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          let line = buffer.slice(0, end);
          buffer = buffer.slice(end + 1);
          if (line.endsWith('\r')) line = line.slice(0, -1);
          if (line === '') {
            if (data.length) onEvent(name || 'message', data.join('\n'));
            name = '';
            data = [];
            continue;
          }
          if (line.startsWith(':')) continue;  // the hub's keep-alive
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let text = colon < 0 ? '' : line.slice(colon + 1);
          if (text.startsWith(' ')) text = text.slice(1);
          if (field === 'event') name = text;
          if (field === 'data') data.push(text);
        }
      }
    } catch (e) {
      // Aborted or cut off: the caller reconnects.
    }
  }

  // A phone puts a page in the background to sleep; look again on return.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && app.link !== 'up') connect();
  });
  window.addEventListener('online', () => {
    if (app.link !== 'up') connect();
  });

  refreshAvailability();
  loadPages().catch((error) => {
    if (error.status === 401) return;
    announce('Pages not loaded: ' + error.message);
    if (app.link === 'connecting' && unanswered(error)) setLink('down');
  });
  connect();
})();
