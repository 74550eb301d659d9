// What the web view keeps from an earlier launch, and what it lets a page
// do: it tries a file address and a download, then moves to fresh.html when
// nothing of an earlier launch was kept, else kept.html. The window logs
// the path of every page it draws.
const fresh = !document.cookie.includes('probe=1') && localStorage.getItem('probe') === null;
document.cookie = 'probe=1; max-age=86400; path=/';
localStorage.setItem('probe', '1');
location.href = 'file:///etc/hostname';
setTimeout(() => {
  const save = document.createElement('a');
  save.href = '/probe.txt';
  save.download = 'probe.txt';
  document.body.append(save);
  save.click();
}, 300);
setTimeout(() => { location.href = fresh ? '/fresh.html' : '/kept.html'; }, 1000);
